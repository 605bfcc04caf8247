/*
 * Parses the command line in a single pass, and the first mistake ends it with a message instead
 * of options. Options are handled as they are met, while the other words are gathered and read as
 * a subcommand only after the loop, so options may stand before or after them. An option value
 * goes through one of two small converters, for paths and for whole numbers, or through
 * kind_named. With no operands the mode stays at serving.
 */
#include "otwrapd/Options.hpp"

#include <charconv>
#include <limits>

namespace otwrapd {
namespace {

// A whole decimal number in [min, max], nothing else.
template <typename T>
std::optional<T> number(std::string_view text, T min, T max) {
  // from_chars skips no leading space and takes no plus sign, and for the unsigned types used here
  // no minus sign either.
  T value{};
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data(), end, value);
  // Reading stops at the first character that is no digit, so "10s" parses as 10 but leaves p
  // short of end and is refused. A number too large for T sets ec.
  if (text.empty() || ec != std::errc() || p != end || value < min || value > max) return std::nullopt;
  return value;
}

std::string quoted(std::string_view s) { return "'" + std::string(s) + "'"; }

}  // namespace

// Only the socket default comes from its constant. The other defaults are typed into the text and
// have to change together with the initialisers in Options.
std::string usage() {
  return "usage: otwrapd [OPTIONS]                          serve crontab requests\n"
         "       otwrapd [OPTIONS] history USER             list a user's kept crontabs\n"
         "       otwrapd [OPTIONS] restore USER [GENERATION] install a kept crontab again\n"
         "options:\n"
         "  --socket PATH        listening socket (default " +
         std::string(DEFAULT_SOCKET) +
         ")\n"
         "  --spool DIR          the system crontab's spool (default: its own,\n"
         "                       /var/spool/cron/crontabs or /var/spool/cron)\n"
         "  --state-dir DIR      history of replaced crontabs (default /var/lib/otwrapd)\n"
         "  --crontab PATH       the system crontab program (default: /usr/bin/crontab,\n"
         "                       or its highest relinked generation)\n"
         "  --system-crontab-kind debian|cronie\n"
         "                       which system crontab it is (default: asked of it)\n"
         "  --timeout SECONDS    per request and per system crontab run (default 10)\n"
         "  --max-clients N      connections in service (default 64)\n"
         "  --max-per-user N     connections in service per user (default 4)\n"
         "  --max-text BYTES     largest crontab text (default 1048576)\n"
         "  --history N          generations kept per user (default 10)\n"
         "  --no-peer-pidfd      name a client's process by its pid alone, as on kernels\n"
         "                       before 6.5 (for tests)\n"
         "  --help, --version\n";
}

ParseResult parse_options(const std::vector<std::string_view>& args) {
  Options o;
  std::vector<std::string_view> operands;
  bool only_operands = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" and an empty word count as operands, while "-x" is an unknown option. After "--"
    // even words with leading dashes are operands.
    if (only_operands || arg.size() < 2 || arg.substr(0, 2) != "--") {
      if (!only_operands && arg.size() > 1 && arg[0] == '-') return {std::nullopt, "unknown option " + quoted(arg)};
      operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      only_operands = true;
      continue;
    }
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Split at the first '=', so a value may itself contain one. "--spool=" yields an empty value,
    // which differs from none: it does not take the next word, and path refuses it.
    if (std::size_t eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    }
    // Returns at once: words after it are not looked at, but a mistake before it has already been
    // reported.
    if (name == "--help" || name == "--version") {
      if (value) return {std::nullopt, "option " + std::string(name) + " takes no value"};
      o.mode = name == "--help" ? Mode::Help : Mode::Version;
      return {o, {}};
    }
    if (name == "--no-peer-pidfd") {
      if (value) return {std::nullopt, "option " + std::string(name) + " takes no value"};
      o.peer_pidfd = false;
      continue;
    }
    // Checked before a value is looked for, so a mistyped last option is called unknown rather
    // than short of a value. A name added here needs a branch below too, or it would be accepted
    // and ignored.
    const bool known = name == "--socket" || name == "--spool" || name == "--state-dir" || name == "--crontab" ||
                       name == "--timeout" || name == "--max-clients" || name == "--max-per-user" ||
                       name == "--max-text" || name == "--history" || name == "--system-crontab-kind";
    if (!known) return {std::nullopt, "unknown option " + quoted(name)};
    if (!value) {
      if (i + 1 >= args.size()) return {std::nullopt, "option " + std::string(name) + " needs a value"};
      // The next word is the value whatever it looks like: "--spool --help" sets the spool to
      // "--help". Moving i on keeps it from being parsed again.
      value = args[++i];
    }
    const std::string_view v = *value;
    // out: a text, or an optional one (a path whose absence means a default).
    auto path = [&](auto& out) -> std::optional<std::string> {
      if (v.empty()) return "option " + std::string(name) + " needs a non-empty path";
      out = std::string(v);
      return std::nullopt;
    };
    // The limits are converted to the type of the field, so they must fit it. On failure the field
    // keeps its former value.
    auto count = [&](auto& out, auto min, auto max) -> std::optional<std::string> {
      using T = std::remove_reference_t<decltype(out)>;
      std::optional<T> n = number<T>(v, static_cast<T>(min), static_cast<T>(max));
      if (!n)
        return "option " + std::string(name) + ": not a whole number from " + std::to_string(min) + " to " +
               std::to_string(max) + ": " + quoted(v);
      out = *n;
      return std::nullopt;
    };
    std::optional<std::string> err;
    // A repeated option overwrites the earlier one, so the last counts.
    if (name == "--socket")
      err = path(o.socket);
    else if (name == "--spool")
      err = path(o.spool);
    else if (name == "--system-crontab-kind") {
      o.kind = kind_named(v);
      if (!o.kind) err = "option " + std::string(name) + ": debian or cronie, not " + quoted(v);
    } else if (name == "--state-dir")
      err = path(o.state_dir);
    else if (name == "--crontab")
      err = path(o.crontab);
    else if (name == "--timeout")
      err = count(o.timeout_seconds, 1u, 86400u);
    else if (name == "--max-clients")
      err = count(o.max_clients, std::size_t{1}, std::size_t{65536});
    else if (name == "--max-per-user")
      err = count(o.max_per_user, std::size_t{1}, std::size_t{65536});
    else if (name == "--max-text")
      err = count(o.max_text, std::size_t{1}, std::size_t{1} << 30);
    else if (name == "--history")
      err = count(o.history, std::size_t{0}, std::size_t{100000});
    if (err) return {std::nullopt, *err};
  }

  if (operands.empty()) return {o, {}};
  const std::string_view sub = operands[0];
  if (sub != "history" && sub != "restore") return {std::nullopt, "unexpected argument " + quoted(sub)};
  o.mode = sub == "history" ? Mode::History : Mode::Restore;
  if (operands.size() < 2 || operands[1].empty()) return {std::nullopt, std::string(sub) + " needs a USER"};
  o.user = std::string(operands[1]);
  // The count includes the subcommand word itself, which makes operands[most] the first word too
  // many: "restore ann 3 4" complains about 4.
  const std::size_t most = o.mode == Mode::History ? 2 : 3;
  if (operands.size() > most) return {std::nullopt, "unexpected argument " + quoted(operands[most])};
  if (operands.size() == 3) {
    // Only restore gets here with three operands, since history was stopped above. The minimum of
    // 1 refuses generation 0.
    o.generation = number<unsigned long long>(operands[2], 1, std::numeric_limits<unsigned long long>::max());
    if (!o.generation) return {std::nullopt, "GENERATION is not a generation number: " + quoted(operands[2])};
  }
  return {o, {}};
}

}  // namespace otwrapd
