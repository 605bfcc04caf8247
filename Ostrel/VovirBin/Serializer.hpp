// The codec of the wrapper-daemon protocol: a thin layer over Ostrel::JSON.
#pragma once

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace Ostrel::VovirBin::Serializer {

// Sent in every request record; the daemon checks it.
inline constexpr std::string_view VERSION = "1.0";
inline constexpr std::size_t MAX_LOAD_LENGTH = 65535;
inline constexpr std::size_t MAX_PRIV_LOAD_LENGTH = 4194304;

std::string Dump(const boost::json::value& value);
std::optional<boost::json::value> Load(std::string& text, std::optional<std::string_view> path = std::nullopt);

}  // namespace Ostrel::VovirBin::Serializer
