// The build's self-test of the finished executable, triggered by the first
// command-line argument before anything else runs (no password entry, daemon
// or crontab needed):
//   crontab --bincheck   compares the version of the installed run-time tree
//                        (the number in RUNTIME_VERSION_FILE) with the one this
//                        build expects, EXPECTED_VERSION;
//   crontab --basemem    reports the resident set size from the process's
//                        own status file.
// Any other first argument does nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Ostrel/Version.hpp"

namespace Ostrel::BinCheck {

inline constexpr std::string_view CHECK_SWITCH = "--bincheck";
inline constexpr std::string_view MEMORY_SWITCH = "--basemem";

// The run-time version is read when the check runs, from the version file of
// the installed library tree: its first number ("5.042\n"). A missing or
// unreadable file, or one without a number, is a mismatch.
inline constexpr std::string_view RUNTIME_VERSION_FILE = "/usr/local/ostrel/VERSION";
// The release this build is (the top-level VERSION file).
inline constexpr std::string_view EXPECTED_VERSION = Version::NUMBER;

// The exit status when arg is a switch (the run ends there); nothing when the
// program goes on. A failed check throws the fatal error (std::runtime_error)
// with errno as the failure left it.
std::optional<int> process(std::optional<std::string_view> arg);

int bincheck();
int basemem();

// The same with the file as a parameter and the standard output text
// appended to out, for tests. (No iostreams here: the executable does not
// build them before it knows it needs them.)
int _bincheck(const std::string& version_file, std::string& out);
int _basemem(const std::string& status_file, std::string& out);
// The report lines for the text of a status file.
void _basemem_text(std::string_view status, std::string& out);

// The number a version text starts with (after blanks), compared as a
// number: "5.042", "5.0420\n" and " 5.042 beta" all give 5.042. Nothing when
// the text does not start with a number.
std::optional<double> _version_number(std::string_view text);

}  // namespace Ostrel::BinCheck
