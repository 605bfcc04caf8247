// The codec of the wrapper-daemon protocol: a thin layer over Ostrel::JSON.
// The serialized form is one JSON text with no line breaks; texts are byte
// strings (bytes 0x80-0xFF copied unchanged both ways).
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): DumpFile, LoadFile, SafeDump, SafeLoad,
// SafeLoadFile, clone, looks_like_serialized_data.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/JSON.hpp"

namespace Ostrel::VovirBin::Serializer {

// Sent in every request record; the daemon checks it.
inline constexpr std::string_view VERSION = "1.0";
inline constexpr std::size_t MAX_LOAD_LENGTH = JSON::MAX_LOAD_LENGTH;
inline constexpr std::size_t MAX_PRIV_LOAD_LENGTH = JSON::MAX_PRIV_LOAD_LENGTH;

// Ostrel::JSON::Dump.
std::string Dump(const boost::json::value& value);
// Ostrel::JSON::Load: repairs the escapes of text in place, then decodes
// strictly; nothing for JSON null; JSONParseError on malformed text.
std::optional<boost::json::value> Load(std::string& text, std::optional<std::string_view> path = std::nullopt);
// The same for a huge text held as a JSON string (Ostrel::JSON's in-place load).
std::optional<boost::json::value> Load(boost::json::string& text, std::optional<std::string_view> path = std::nullopt);

// Ostrel::JSON::LoadNoSetUTF8: bytes that are not UTF-8 come back unchanged.
std::optional<boost::json::value> SafeLoad(std::string& text, std::optional<std::string_view> path = std::nullopt);
// A serialized file by path or descriptor: at most MAX_LOAD_LENGTH bytes from
// a descriptor, strict UTF-8 test on, strict JSON.
std::optional<boost::json::value> SafeLoadFile(const JSON::FileArg& file,
                                               std::optional<std::string_view> path = std::nullopt);
// Ostrel::JSON::LoadFileNoSetUTF8.
std::optional<boost::json::value> LoadFile(const JSON::FileArg& file, std::size_t max = JSON::MAX_LOAD_LENGTH_UNLIMITED,
                                           std::optional<std::string_view> path = std::nullopt);
// Ostrel::JSON::DumpFile.
bool DumpFile(const JSON::FileArg& destination, const boost::json::value& value);
// Ostrel::JSON::SafeDump.
std::string SafeDump(const boost::json::value& value);
// Ostrel::JSON::looks_like_json.
bool looks_like_serialized_data(std::string_view text);
bool looks_like_serialized_data(int fd);
// A deep copy through Dump and LoadNoSetUTF8 (null for null): it holds only
// what JSON carries.
boost::json::value clone(const boost::json::value& value);

}  // namespace Ostrel::VovirBin::Serializer
