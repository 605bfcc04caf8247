// The program's entry: options, then serving or one of the administrator's
// subcommands. Each returns the exit status and writes only to the streams
// it is given (the daemon's log goes to standard error).
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "otwrapd/Options.hpp"

namespace otwrapd {

int run(const std::vector<std::string_view>& args, std::ostream& out, std::ostream& err);

// The checks before serving, then serving (exit 0 after SIGTERM, 1 when it
// refuses to start).
int run_daemon(const Options& options);

// `history USER`: one line per kept generation, oldest first.
int run_history(const Options& options, std::ostream& out, std::ostream& err);

// `restore USER [GENERATION]`: installs a kept text again through the system
// crontab as the user, under the same per-user lock as the daemon; the
// current text goes into the history too.
int run_restore(const Options& options, std::ostream& out, std::ostream& err);

}  // namespace otwrapd
