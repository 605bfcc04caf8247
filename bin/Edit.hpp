// The interactive edit behind "-e".
#pragma once

#include <array>
#include <iosfwd>
#include <string_view>

#include "bin/Crontab.hpp"

namespace crontab {

// Tried after VISUAL and EDITOR, in this order. Each is looked up as a bare
// name in the default search path, like the two variables.
inline constexpr std::array<std::string_view, 4> FIXED_EDITORS = {"nano", "vim", "pico", "emacs"};

// Runs the edit to its end and returns the exit status. Failures that the
// fatal-error rule handles are thrown to main. A signal that would end the
// command while the temporary file exists (hang-up, interrupt, quit,
// termination, broken pipe; while the editor runs only hang-up and
// termination, the other two being ignored then) does not return: the file
// is removed and the process ends by that signal.
int _edit_crontab(const Run& run, std::ostream& out, std::istream& in);

// The editor to run: (true, absolute path) for the first of VISUAL, EDITOR
// and FIXED_EDITORS that is set, non-empty, a bare name (no "/") and found
// as a regular executable file in the default search path; else (false, a
// message for the user). A name holding "/" is passed over without a look:
// joined to a search directory, "../../x" would run a program from outside
// the fixed directories.
Outcome _get_editor_bin();

}  // namespace crontab
