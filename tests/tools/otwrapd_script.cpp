// The scripted test daemon as a program, for end-to-end tests and the demo:
//   otwrapd_script [--socket PATH] [--record-dir DIR] [--store FILE] [ANSWER...]
// It listens at the daemon's own socket path (Protocol::SOCKET_PATH, as in
// the end-to-end namespace) unless --socket names another. See
// tests/support/ScriptedDaemon.hpp for the answer forms.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "Ostrel/Wrap/Protocol.hpp"
#include "tests/support/ScriptedDaemon.hpp"

int main(int argc, char** argv) {
  Ostrel::Test::DaemonConfig config;
  config.socket_path = std::string(Ostrel::Wrap::Protocol::SOCKET_PATH);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--socket" || arg == "--record-dir" || arg == "--store") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "otwrapd_script: %s needs a value\n", argv[i]);
        return 2;
      }
      const std::string value = argv[++i];
      if (arg == "--socket")
        config.socket_path = value;
      else if (arg == "--record-dir")
        config.record_dir = value;
      else
        config.store = value;
    } else {
      config.answers.emplace_back(arg);
    }
  }
  if (auto problem = Ostrel::Test::check_config(config)) {
    std::fprintf(stderr,
                 "otwrapd_script: %s\nusage: otwrapd_script [--socket PATH] [--record-dir DIR] [--store FILE] "
                 "[ANSWER...]\n",
                 problem->c_str());
    return 2;
  }
  return Ostrel::Test::serve_daemon(config, STDOUT_FILENO);
}
