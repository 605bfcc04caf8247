// The one reader and writer of JSON text, over Boost.JSON. Texts are byte
// strings both ways: bytes 0x80-0xFF pass through encoding and decoding
// unchanged, valid UTF-8 or not. Unicode escapes are repaired into UTF-8
// bytes before every decode. Every failed decode throws
// Ostrel::Exception::JSONParseError.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::JSON {

inline constexpr std::size_t MAX_LOAD_LENGTH = 65535;
inline constexpr std::size_t MAX_LOAD_LENGTH_UNLIMITED = 0;
inline constexpr std::size_t MAX_PRIV_LOAD_LENGTH = 4194304;
inline constexpr int DECODE_UTF8 = 1;
inline constexpr int NO_DECODE_UTF8 = 0;
inline constexpr int LOAD_STRICT = 0;
inline constexpr int LOAD_RELAXED = 1;

// Encoding: compact, members in no fixed order. Throws for a value with no
// JSON form (a non-finite number).
std::string Dump(const boost::json::value& value);

// Decoding: may rewrite text in place (the escape repair). JSON null gives
// nothing. path only names the source in the JSON error.
std::optional<boost::json::value> Load(std::string& text, std::optional<std::string_view> path = std::nullopt);

}  // namespace Ostrel::JSON
