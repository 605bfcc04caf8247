// The process-wide debug level and the logging entry points that library
// code uses instead of holding a logger of its own. Every entry point keeps
// errno as it found it, so a caller may log between a failing system call
// and the report of its error text.
//
// Library surface that the programs here do not call (kept and tested;
// --gc-sections leaves it out of them): debug_hooks_value, log_deprecated,
// log_die, log_dump, log_error, log_invalid, log_panic, log_warn_no_backtrace.
#pragma once

#include <boost/json/value.hpp>

#include <memory>
#include <string>
#include <string_view>

#include "Ostrel/Logger.hpp"

namespace Ostrel::Debug {

// The current level (initially 0); with an argument, sets it first.
int debug_level();
int debug_level(int new_level);

// The process's one logger (Ostrel::logger()); with an argument, its sink is
// replaced first (nullptr: standard error again).
Logger& logger();
Logger& logger(std::shared_ptr<LogSink> sink);

void log_error(std::string_view message);
void log_warn(std::string_view message);
void log_warn_no_backtrace(std::string_view message);
void log_invalid(std::string_view message);
void log_deprecated(std::string_view message);
void log_panic(std::string_view message);
[[noreturn]] void log_die(std::string_view message);
void log_info(std::string_view message);
void log_debug(std::string_view message);
// Logs a dump of the value with map keys in sorted order, at info level.
void log_dump(const boost::json::value& value);
// That dump: compact JSON with the members of every object sorted by name.
std::string _sorted_dump(const boost::json::value& value);

// A marker file whose size is the hooks debug value.
inline constexpr std::string_view HOOKS_DEBUG_FILE = "/usr/local/ostrel/dbgh";

// The size of HOOKS_DEBUG_FILE, 0 when absent or empty; read once per run
// (the first answer stands even if the file changes). errno is kept.
long debug_hooks_value();

// The size of the file at path, 0 when it cannot be examined (uncached).
long _hooks_file_size(const std::string& path);

}  // namespace Ostrel::Debug
