/*
 * Passes each operation on to Ostrel::JSON, so protocol code picks a decoding policy by function
 * name instead of by JSON flags. Dump produces the text that the loaders read back. Only clone
 * does work of its own, chaining a dump and a load.
 */
#include "Ostrel/VovirBin/Serializer.hpp"

namespace Ostrel::VovirBin::Serializer {

std::string Dump(const boost::json::value& value) { return JSON::Dump(value); }

std::optional<boost::json::value> Load(std::string& text, std::optional<std::string_view> path) {
  return JSON::Load(text, path);
}

std::optional<boost::json::value> Load(boost::json::string& text, std::optional<std::string_view> path) {
  return JSON::Load(text, path);
}

std::optional<boost::json::value> SafeLoad(std::string& text, std::optional<std::string_view> path) {
  return JSON::LoadNoSetUTF8(text, path);
}

// DECODE_UTF8 makes this stricter than LoadFile, which skips that test but lets the caller set
// max.
std::optional<boost::json::value> SafeLoadFile(const JSON::FileArg& file, std::optional<std::string_view> path) {
  return JSON::SafeLoadFile(file, path, JSON::DECODE_UTF8);
}

std::optional<boost::json::value> LoadFile(const JSON::FileArg& file, std::size_t max,
                                           std::optional<std::string_view> path) {
  return JSON::LoadFileNoSetUTF8(file, max, path);
}

bool DumpFile(const JSON::FileArg& destination, const boost::json::value& value) {
  return JSON::DumpFile(destination, value);
}

std::string SafeDump(const boost::json::value& value) { return JSON::SafeDump(value); }

bool looks_like_serialized_data(std::string_view text) { return JSON::looks_like_json(text); }
bool looks_like_serialized_data(int fd) { return JSON::looks_like_json(fd); }

boost::json::value clone(const boost::json::value& value) {
  std::string text = Dump(value);
  // A dumped null loads as an empty optional, so value_or restores it; dereferencing the result
  // directly would be undefined there.
  return JSON::LoadNoSetUTF8(text).value_or(boost::json::value(nullptr));
}

}  // namespace Ostrel::VovirBin::Serializer
