/*
 * Runs parse_options on argument lists given without a program name. A good list yields options,
 * whose fields are compared with the expected values or the defaults; a wrong one yields no
 * options and an error text, compared in full. Nothing is opened or started, so the paths need not
 * exist.
 */
#include "otwrapd/Options.hpp"

#include <gtest/gtest.h>

using otwrapd::Mode;
using otwrapd::parse_options;

namespace {

TEST(OtwrapdOptions, DefaultsAreTheDocumentedOnes) {
  const auto r = parse_options({});
  // Ends the test before options is dereferenced, and prints the parser's own error text.
  ASSERT_TRUE(r.options) << r.error;
  const otwrapd::Options& o = *r.options;
  EXPECT_EQ(o.mode, Mode::Serve);
  EXPECT_EQ(o.socket, "/usr/local/ostrel/var/otwrapd.sock");
  EXPECT_FALSE(o.spool) << "the system crontab's own";
  EXPECT_FALSE(o.kind) << "asked of the program";
  EXPECT_EQ(o.state_dir, "/var/lib/otwrapd");
  EXPECT_FALSE(o.crontab);
  EXPECT_EQ(o.timeout_seconds, 10u);
  EXPECT_EQ(o.max_clients, 64u);
  EXPECT_EQ(o.max_per_user, 4u);
  EXPECT_EQ(o.max_text, 1048576u);
  EXPECT_EQ(o.history, 10u);
}

TEST(OtwrapdOptions, ValuesSubcommandsAndTheirOperands) {
  // Covers both spellings, "--timeout=3" and "--max-text 10", with the options ahead of the
  // subcommand. What follows restore is taken by position: "alice" is the user and "7" the
  // generation.
  auto r = parse_options({"--socket", "/run/s.sock", "--timeout=3", "--max-text", "10", "--history", "0", "--crontab",
                          "/usr/bin/crontab.relink.2", "restore", "alice", "7"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->socket, "/run/s.sock");
  EXPECT_EQ(r.options->timeout_seconds, 3u);
  EXPECT_EQ(r.options->max_text, 10u);
  // Zero is a valid history, while the counts and the timeout start at 1.
  EXPECT_EQ(r.options->history, 0u);
  EXPECT_EQ(r.options->crontab, "/usr/bin/crontab.relink.2");
  EXPECT_EQ(r.options->mode, Mode::Restore);
  EXPECT_EQ(r.options->user, "alice");
  EXPECT_EQ(r.options->generation, 7u);

  // Options are also accepted after a subcommand and its operand.
  r = parse_options({"history", "bob", "--state-dir", "/srv/h"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->mode, Mode::History);
  EXPECT_EQ(r.options->user, "bob");
  EXPECT_EQ(r.options->state_dir, "/srv/h");

  r = parse_options({"--system-crontab-kind", "cronie", "--spool=/srv/spool"});
  ASSERT_TRUE(r.options) << r.error;
  EXPECT_EQ(r.options->kind, otwrapd::CrontabKind::Cronie);
  EXPECT_EQ(r.options->spool, "/srv/spool");
  EXPECT_EQ(parse_options({"--system-crontab-kind=debian"}).options->kind, otwrapd::CrontabKind::Debian);

  // --help decides the mode even after another option.
  EXPECT_EQ(parse_options({"--spool", "/x", "--help"}).options->mode, Mode::Help);
  EXPECT_EQ(parse_options({"--version"}).options->mode, Mode::Version);
}

TEST(OtwrapdOptions, WrongCommandLinesNameWhatIsWrong) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view error;
  };
  // A missing value and an empty one differ: "--socket" needs a value, "--socket=" a non-empty
  // path. "-1" after --max-per-user is read as its value, not as an option, and then fails the
  // range. Numbers must be digits to the end, so "4x" is refused. Serving is the default mode but
  // has no subcommand, which makes "serve" an unexpected argument.
  const Case cases[] = {
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"-x"}, "unknown option '-x'"},
      {{"--system-crontab-kind", "vixie"}, "option --system-crontab-kind: debian or cronie, not 'vixie'"},
      {{"--socket"}, "option --socket needs a value"},
      {{"--socket="}, "option --socket needs a non-empty path"},
      {{"--timeout", "0"}, "option --timeout: not a whole number from 1 to 86400: '0'"},
      {{"--max-clients", "4x"}, "option --max-clients: not a whole number from 1 to 65536: '4x'"},
      {{"--max-per-user", "-1"}, "option --max-per-user: not a whole number from 1 to 65536: '-1'"},
      {{"--history", ""}, "option --history: not a whole number from 0 to 100000: ''"},
      {{"--version=1"}, "option --version takes no value"},
      {{"serve"}, "unexpected argument 'serve'"},
      {{"history"}, "history needs a USER"},
      {{"history", "a", "b"}, "unexpected argument 'b'"},
      {{"restore", "a", "0"}, "GENERATION is not a generation number: '0'"},
      {{"restore", "a", "1", "2"}, "unexpected argument '2'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const auto r = parse_options(c.args);
    EXPECT_FALSE(r.options);
    EXPECT_EQ(r.error, c.error);
  }
}

}  // namespace
