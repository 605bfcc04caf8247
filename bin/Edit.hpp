// The interactive edit behind "-e".
#pragma once

#include <iosfwd>

#include "bin/Crontab.hpp"

namespace crontab {

// Runs the edit to its end and returns the exit status. Failures that the
// fatal-error rule handles are thrown to main.
int _edit_crontab(const Run& run, std::ostream& out, std::istream& in);

}  // namespace crontab
