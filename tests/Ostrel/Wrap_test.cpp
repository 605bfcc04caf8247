// The daemon client against the scripted daemon: the request on the wire,
// every outcome's record, what is logged and recorded, the broken pipe,
// nowait, stream, descriptor passing, traces and the secrecy of env.
#include "Ostrel/Wrap.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "Ostrel/Exception.hpp"
#include "Ostrel/Util/UniqueFd.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScriptedDaemon.hpp"

namespace json = boost::json;
namespace Wrap = Ostrel::Wrap;
using Ostrel::Test::ScriptedDaemon;
using Ostrel::Util::UniqueFd;

namespace {

// Standard error redirected into a temporary file for the object's life.
class StderrCapture {
 public:
  StderrCapture() {
    char tmpl[] = "/tmp/ostrel-stderr-XXXXXX";
    // The name is removed right after creation, so the file lives only through its descriptor and
    // nothing stays behind if the test stops early.
    file_.reset(::mkstemp(tmpl));
    ::unlink(tmpl);
    // The real standard error must be duplicated before it is replaced, or there would be nothing
    // to put back.
    saved_.reset(::dup(STDERR_FILENO));
    ::dup2(file_.get(), STDERR_FILENO);
  }
  // Covers tests that leave through a failed ASSERT or an exception before asking for the text.
  ~StderrCapture() { restore(); }
  // Ends the capture before reading, so that later failure messages reach the real standard error.
  // The rewind is needed because the duplicated descriptor shares one file offset with this one,
  // and writing left it at the end.
  std::string text() {
    restore();
    std::string out;
    char buf[65536];
    ssize_t n;
    ::lseek(file_.get(), 0, SEEK_SET);
    while ((n = ::read(file_.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  // May run more than once: the first call empties saved_, so the call from the destructor after
  // text() changes nothing.
  void restore() {
    if (saved_) ::dup2(saved_.get(), STDERR_FILENO);
    saved_.reset();
  }
  UniqueFd file_, saved_;
};

// Rewinds first, because a descriptor just used for writing stands at the end of the file. It
// therefore needs a seekable file and not a pipe or socket.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  ::lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// The file has no name once this returns, so it disappears when the returned descriptor is closed.
UniqueFd temp_file() {
  char tmpl[] = "/tmp/ostrel-wrap-XXXXXX";
  UniqueFd fd(::mkstemp(tmpl));
  ::unlink(tmpl);
  return fd;
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Its three names are what the expected messages show as "Ostrel/Cron/fetch".
Wrap::Options cron_fetch() { return {.namespace_ = "Ostrel", .module = "Cron", .function = "fetch"}; }

class WrapTest : public testing::Test {
 protected:
  // The error map, the context and the debug level outlive a single test, so they are reset both
  // before and after each one; otherwise a context left by one test would change the key under
  // which the next one records.
  void SetUp() override {
    log_ = std::make_unique<Ostrel::Test::LogCapture>();
    Wrap::OTERROR().clear();
    Ostrel::context().reset();
    Ostrel::Debug::debug_level(0);
  }
  void TearDown() override {
    log_.reset();
    Wrap::OTERROR().clear();
    Ostrel::context().reset();
    Ostrel::Debug::debug_level(0);
  }
  std::vector<std::string> warnings() const { return log_->messages("warn"); }
  // Borrows the directory of a daemon that is stopped at once and names a socket in it that nobody
  // creates, so that connect fails with ENOENT. The daemon object stays in the fixture until
  // teardown has run or the method is called again.
  std::string missing_socket() {
    daemon_dir_ = std::make_unique<ScriptedDaemon>(std::vector<std::string>{"close"});
    daemon_dir_->stop();
    return daemon_dir_->dir() + "/nobody-listens.sock";
  }
  std::unique_ptr<Ostrel::Test::LogCapture> log_;
  // Keeps the borrowed daemon object of missing_socket() for the rest of the test.
  std::unique_ptr<ScriptedDaemon> daemon_dir_;
};

// ---- The request on the wire.

TEST_F(WrapTest, RequestIsOneJsonLineWithSevenKeysThenEndAndHalfClose) {
  // In a daemon script, the text after "=" is sent as the answer. The client function with the _at
  // suffix takes a socket path, which lets the tests stay clear of the fixed one.
  ScriptedDaemon d({R"(={"status":1})"});
  json::object env{{"REMOTE_ADDR", "10.0.0.1"}};
  const std::string odd_bytes("caf\xE9", 4);  // not UTF-8: must travel unchanged
  Wrap::_send_otwrapd_request_at({.namespace_ = "Ostrel",
                                  .module = odd_bytes,
                                  .function = "save",
                                  .env = env,
                                  .data = json::object{{"crontab", "* * * * * true\n"}}},
                                 d.socket_path());
  std::string req = d.request(1).value();  // answered, so the record is complete
  ASSERT_GE(req.size(), 4u);
  EXPECT_EQ(req.substr(req.size() - 4), "\nEND");
  // The closing text is not JSON and has to go before the rest can be parsed.
  req.resize(req.size() - 4);
  EXPECT_EQ(req.find('\n'), std::string::npos);
  json::parse_options opt;
  // The lone byte 0xE9 is not valid UTF-8, and the parser would refuse it by default.
  opt.allow_invalid_utf8 = true;
  const json::object rec = json::parse(req, {}, opt).as_object();
  // Six members besides version, including action, which was not given and is sent as null.
  EXPECT_EQ(rec.size(), 7u);
  EXPECT_EQ(rec.at("version"), "1.0");
  EXPECT_EQ(rec.at("namespace"), "Ostrel");
  EXPECT_EQ(std::string_view(rec.at("module").as_string()), odd_bytes);
  EXPECT_EQ(rec.at("function"), "save");
  EXPECT_TRUE(rec.at("action").is_null());
  EXPECT_EQ(rec.at("env"), env);
  EXPECT_EQ(rec.at("data").at("crontab"), "* * * * * true\n");
}

TEST_F(WrapTest, OptionsNotGivenAreSentAsNull) {
  ScriptedDaemon d({R"(={"status":1})"});
  Wrap::_send_otwrapd_request_at({}, d.socket_path());
  std::string req = d.request(1).value();
  const json::object rec = json::parse(req.substr(0, req.size() - 4)).as_object();
  EXPECT_EQ(rec.size(), 7u);
  // The version is left out of this list because the client fills it in itself.
  for (const char* key : {"namespace", "module", "function", "action", "env", "data"}) {
    SCOPED_TRACE(key);
    EXPECT_TRUE(rec.at(key).is_null());
  }
}

// ---- Connection failure.

TEST_F(WrapTest, ConnectFailureRecordsUnderTheDefaultContextAndKeepsErrno) {
  const std::string path = missing_socket();
  struct Case {
    std::optional<std::string> context;
    std::string recorded_under;
  };
  // An unset, empty or "0" context counts as not given and becomes "main", while "edit" is kept.
  const Case cases[] = {{std::nullopt, "main"}, {"", "main"}, {"0", "main"}, {"edit", "edit"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context.value_or("(unset)"));
    Ostrel::context() = c.context;
    Wrap::OTERROR().clear();
    log_->clear();
    // Cleared so that the value checked below must come from this connect. The check has to follow
    // directly, as a later library call could change errno.
    errno = 0;
    EXPECT_FALSE(Wrap::_get_otwrapd_connection(cron_fetch(), path));
    EXPECT_EQ(errno, ENOENT);
    const std::string expected = "Cannot reach otwrapd: connect(" + path + "): " + strerror(ENOENT);
    // The context itself is changed to the default and not just the key, so later records of the
    // same run go under "main" too.
    EXPECT_EQ(Ostrel::context(), c.recorded_under);
    EXPECT_EQ(Wrap::OTERROR(), (Wrap::ErrorMap{{c.recorded_under, expected}}));
    EXPECT_EQ(warnings(), std::vector<std::string>{expected});

    // Repeats the failure through the full request, whose record must carry the same text that was
    // logged and stored.
    const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), path);
    EXPECT_EQ(rec, (json::object{{"status", 0}, {"error", 1}, {"statusmsg", expected}}));
  }
}

TEST_F(WrapTest, ConnectFailureWithNoOterrorOnlyLogs) {
  const std::string path = missing_socket();
  Wrap::Options o = cron_fetch();
  // With this option the failure is still logged and returned, but neither the error map nor the
  // context is touched.
  o.no_oterror = true;
  const json::object rec = Wrap::_send_otwrapd_request_at(o, path);
  EXPECT_EQ(rec.at("status"), 0);
  EXPECT_EQ(rec.at("error"), 1);
  EXPECT_TRUE(contains(rec.at("statusmsg").as_string(), path));
  EXPECT_TRUE(Wrap::OTERROR().empty());
  EXPECT_FALSE(Ostrel::context().has_value());
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(contains(warnings()[0], path));
}

TEST_F(WrapTest, PublicEntryPointsUseTheFixedSocketPath) {
  struct stat st {};
  // A daemon listening on the real path would answer and make the expected failure impossible, so
  // the test is skipped on such a host.
  if (::stat(std::string(Wrap::OTWRAPD_SOCKET_PATH).c_str(), &st) == 0)
    GTEST_SKIP() << "a daemon socket exists on this host";
  const json::object rec = Wrap::send_otwrapd_request_no_oterror(cron_fetch());
  EXPECT_EQ(rec.at("status"), 0);
  EXPECT_TRUE(contains(rec.at("statusmsg").as_string(), Wrap::OTWRAPD_SOCKET_PATH));
  EXPECT_TRUE(Wrap::OTERROR().empty());
  // The variant without the suffix does record, and with no context set the entry goes under
  // "main".
  Wrap::send_otwrapd_request(cron_fetch());
  EXPECT_TRUE(contains(Wrap::OTERROR().at("main"), Wrap::OTWRAPD_SOCKET_PATH));
}

// ---- Outcomes of a completed exchange: one daemon, one answer per request.

TEST_F(WrapTest, OutcomeTable) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<json::object> record;      // exact record expected, when given
    std::vector<std::string> statusmsg_has;  // else: failure record whose statusmsg has these
  };
  const std::string ok = R"({"status":1,"statusmsg":"OK","data":{"crontab":"x"}})";
  const std::string refused = R"({"status":0,"statusmsg":"refused"})";
  // An answer whose value is false, such as null, 0 or "0", is reported as an empty result. Other
  // values that are not a map are named by their kind. A map is returned as it is, with the answer
  // text added as response_ref in the success case but not for status 0 or an empty map.
  const Case cases[] = {
      {"empty answer", "=", std::nullopt, {"No answer", "Ostrel/Cron/fetch"}},
      {"null", "=null", std::nullopt, {"Empty result", "Ostrel/Cron/fetch", "'null'"}},
      {"zero", "=0", std::nullopt, {"Empty result", "'0'"}},
      {"false", "=false", std::nullopt, {"Empty result", "'false'"}},
      {"empty text", "=\"\"", std::nullopt, {"Empty result"}},
      {"text 0", "=\"0\"", std::nullopt, {"Empty result"}},
      {"list", "=[1,2]", std::nullopt, {"a list"}},
      {"true", "=true", std::nullopt, {"true instead"}},
      {"number", "=7", std::nullopt, {"a number"}},
      {"text", "=\"hello\"", std::nullopt, {"a text"}},
      {"success",
       "=" + ok,
       json::object{{"status", 1}, {"statusmsg", "OK"}, {"data", {{"crontab", "x"}}}, {"response_ref", ok}},
       {}},
      {"status 0, no error", "=" + refused, json::object{{"status", 0}, {"statusmsg", "refused"}}, {}},
      {"empty map", "={}", json::object{}, {}},
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) answers.push_back(c.answer);
  // The daemon uses up its answers in order, one per request, so the loop below must follow the
  // order of the table.
  ScriptedDaemon d(answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path());
    if (c.record) {
      EXPECT_EQ(rec, *c.record);
    } else {
      EXPECT_EQ(rec.at("status"), 0);
      EXPECT_EQ(rec.at("error"), 1);
      // A failure made by the client has exactly status, error and statusmsg, without a
      // response_ref.
      EXPECT_EQ(rec.size(), 3u);
      for (const std::string& part : c.statusmsg_has)
        EXPECT_TRUE(contains(rec.at("statusmsg").as_string(), part)) << rec.at("statusmsg");
    }
  }
  // None of these outcomes is logged or stored: the caller learns of them from the returned record
  // alone.
  EXPECT_TRUE(log_->records().empty());
  EXPECT_TRUE(Wrap::OTERROR().empty());
}

TEST_F(WrapTest, ExitCodeThenErrorAreLoggedInOrderAndTheErrorTextWins) {
  // The exit code is a raw wait status: 768 is 3 << 8, which reads as exit status 3.
  ScriptedDaemon d({R"(={"status":0,"error":1,"exit_code":768,"statusmsg":"crontab locked"})"});
  Ostrel::context() = "edit";
  const json::object rec = Wrap::_send_otwrapd_request_at({.module = "Cron", .function = "save"}, d.socket_path());
  EXPECT_EQ(rec.at("statusmsg"), "crontab locked");
  EXPECT_FALSE(rec.contains("response_ref"));
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  for (const std::string& line : w) EXPECT_EQ(line.rfind("otwrapd request failed: ", 0), 0u) << line;
  // An empty namespace is named by the default in the exit message.
  EXPECT_TRUE(contains(w[0], "Daemon request Ostrel/Cron/save failed: exited with status 3")) << w[0];
  EXPECT_TRUE(contains(w[0], "context edit")) << w[0];
  EXPECT_TRUE(contains(w[0], "exit_code")) << w[0];  // the answer text
  EXPECT_TRUE(contains(w[1], "crontab locked")) << w[1];
  EXPECT_TRUE(contains(w[1], "context edit")) << w[1];
  // Both messages are logged, but they share one key, and the daemon's own error text is what
  // remains.
  EXPECT_EQ(Wrap::OTERROR(), (Wrap::ErrorMap{{"edit", "crontab locked"}}));
}

// A warning or failure text quotes at most 200 bytes of an answer, with
// the answer's size.
TEST_F(WrapTest, AnswerQuotedInAWarningIsCutWithItsSize) {
  const std::string padding(10 << 20, ' ');
  const std::string failed =
      R"({"error":1,"exit_code":256,"statusmsg":"no","pad":")" + std::string(10 << 20, 'p') + "\"}";
  // The second answer is 10 MiB of blanks followed by 0. That is valid JSON with a false value, so
  // it takes the path of the empty result, and its quoted size is the padding plus one byte.
  ScriptedDaemon d({"=" + failed, "=" + padding + "0"});
  Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(
      contains(w[0], "; answer " + failed.substr(0, 200) + "... (" + std::to_string(failed.size()) + " bytes in all)"))
      << w[0].substr(0, 400);
  // The bound leaves room for the 200 quoted bytes and the wording around them, but not for
  // another copy of the answer.
  EXPECT_LT(w[0].size(), 600u);
  const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path());
  const std::string msg(rec.at("statusmsg").as_string());
  EXPECT_TRUE(contains(msg, "Empty result")) << msg.substr(0, 400);
  EXPECT_TRUE(contains(msg, "(" + std::to_string(padding.size() + 1) + " bytes in all)")) << msg.substr(0, 400);
  EXPECT_LT(msg.size(), 400u);
}

TEST_F(WrapTest, RecordedErrorTextPrefersDataThenStatusmsgThenExitMessage) {
  struct Case {
    const char* answer;
    std::string recorded;
  };
  // A message inside data comes first, then the first element of a data list, then statusmsg, then
  // the exit message, and last a fixed text. A data of 0 is false and is passed over. An exit code
  // is recorded even when the status is 1.
  const Case cases[] = {
      {R"(={"error":1,"data":{"message":"from data"},"statusmsg":"s"})", "from data"},
      {R"(={"error":1,"data":["first","second"]})", "first"},
      {R"(={"error":1,"data":0,"statusmsg":"from statusmsg"})", "from statusmsg"},
      {R"(={"error":1,"exit_code":9})", "Daemon request Ostrel/Cron/fetch failed: killed by signal 9 (SIGKILL)"},
      {R"(={"error":"yes"})", "otwrapd reported an error"},
      {R"(={"exit_code":256,"status":1})", "Daemon request Ostrel/Cron/fetch failed: exited with status 1"},
      {R"(={"exit_code":"0","error":"0","statusmsg":"quiet"})", ""},  // "0" is false: nothing recorded
  };
  std::vector<std::string> answers;
  for (const Case& c : cases) answers.emplace_back(c.answer);
  ScriptedDaemon d(answers);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Emptied for each case, so that an entry left by the previous answer cannot satisfy the
    // check.
    Wrap::OTERROR().clear();
    Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path());
    // An empty expectation means that the map must have no entry, not an entry with empty text.
    // Where there is one, its key is the empty string: unlike a failed connect, an error in an
    // answer does not replace an unset context by "main".
    if (c.recorded.empty())
      EXPECT_TRUE(Wrap::OTERROR().empty());
    else
      EXPECT_EQ(Wrap::OTERROR(), (Wrap::ErrorMap{{"", c.recorded}}));  // unset context: the empty key
  }
}

TEST_F(WrapTest, NoOterrorLogsWithoutContextAndRecordsNothing) {
  ScriptedDaemon d({R"(={"error":1,"exit_code":256,"statusmsg":"bad"})"});
  Ostrel::context() = "edit";
  Wrap::Options o = cron_fetch();
  o.no_oterror = true;
  Wrap::_send_otwrapd_request_at(o, d.socket_path());
  const auto w = warnings();
  ASSERT_EQ(w.size(), 2u);
  // The context is set to "edit" above, so its absence here shows that the option suppresses it in
  // both messages.
  for (const std::string& line : w) EXPECT_FALSE(contains(line, "context")) << line;
  EXPECT_TRUE(contains(w[0], "exited with status 1"));
  EXPECT_TRUE(contains(w[1], "bad"));
  EXPECT_TRUE(Wrap::OTERROR().empty());
}

TEST_F(WrapTest, ResponseRefHoldsTheRepairedText) {
  ScriptedDaemon d({R"(={"status":1,"statusmsg":"caf\u00e9 \ud83d\ude00"})"});
  const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path());
  EXPECT_EQ(rec.at("statusmsg"), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(rec.at("response_ref"), "{\"status\":1,\"statusmsg\":\"caf\xC3\xA9 \xF0\x9F\x98\x80\"}");
}

TEST_F(WrapTest, AnswerThatIsNotJsonThrowsTheJsonError) {
  ScriptedDaemon d({"=<html>oops</html>"});
  // Unlike an answer of the wrong kind, one that cannot be parsed gives no failure record; callers
  // have to expect the exception.
  EXPECT_THROW(Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path()), Ostrel::Exception::JSONParseError);
}

// A huge answer that is not JSON fails without a second copy of it: the
// error keeps its start and its size.
TEST_F(WrapTest, HugeAnswerThatIsNotJsonFailsWithoutCopyingIt) {
  const std::string text = "<html>" + std::string(10 << 20, 'h');
  try {
    // Hands a finished exchange straight to the decoding step, so no socket or daemon is involved.
    Wrap::_outcome_record(cron_fetch(), Wrap::ExchangeResult{1, json::string(text), std::nullopt});
    ADD_FAILURE() << "accepted";
  } catch (const Ostrel::Exception::JSONParseError& e) {
    // The kept start is 256 bytes, here the six of "<html>" and 250 of the filler, while the size
    // is that of the whole answer, 10485766 bytes.
    EXPECT_EQ(e.get("content"), text.substr(0, 256));
    EXPECT_EQ(e.get("content_size"), std::to_string(text.size()));
  }
}

TEST_F(WrapTest, ClearedSentFlagWithAnAnswerWarnsThenDecodes) {
  // The first member is the sent flag. A 0 alone does not discard an answer that did arrive: it
  // adds one warning, and the answer is decoded as usual.
  const json::object rec =
      Wrap::_outcome_record(cron_fetch(), Wrap::ExchangeResult{0, json::string(R"({"status":1})"), std::nullopt});
  EXPECT_EQ(rec.at("status"), 1);
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(contains(warnings()[0], "decoding its answer anyway"));
}

// ---- Broken pipe: the daemon closes before reading a request too large to
// fit the socket buffer, so the send must fail with EPIPE.

TEST_F(WrapTest, BrokenPipeClearsSentFlagAndNeverEndsTheProcess) {
  ScriptedDaemon d({"early-close"});
  struct sigaction mine {
  }, before{}, after{};
  // Ignoring the signal gives a known disposition to look for afterwards; the exchange has to
  // return to this one and not to the system default.
  mine.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &mine, &before);
  Wrap::Options o = cron_fetch();
  o.data = json::string(std::string(8 << 20, 'x'));
  // The failed send is reported on standard error and not in the log, so it has to be captured.
  StderrCapture err;
  const json::object rec = Wrap::_send_otwrapd_request_at(o, d.socket_path());
  const std::string stderr_text = err.text();
  // Restores what the test found and at the same time reads what was in force after the exchange.
  sigaction(SIGPIPE, &before, &after);
  EXPECT_EQ(after.sa_handler, SIG_IGN);  // the exchange put the disposition back
  EXPECT_TRUE(contains(stderr_text, "send(" + d.socket_path() + "): " + strerror(EPIPE))) << stderr_text;
  EXPECT_EQ(rec.at("status"), 0);
  EXPECT_TRUE(contains(rec.at("statusmsg").as_string(), "No answer"));
  EXPECT_TRUE(contains(rec.at("statusmsg").as_string(), "Ostrel/Cron/fetch"));
  // A single warning covers both facts, the unsent request and the missing answer, although the
  // send error also went to standard error.
  ASSERT_EQ(warnings().size(), 1u);
  EXPECT_TRUE(contains(warnings()[0], "before the request was sent, and gave no answer"));
}

TEST_F(WrapTest, ExchangeAfterEarlyCloseStillReturnsItsTriple) {
  ScriptedDaemon d({"early-close"});
  // Connects and exchanges in two separate steps, to see the raw result before it is turned into a
  // record.
  auto conn = Wrap::_get_otwrapd_connection({}, d.socket_path());
  ASSERT_TRUE(conn);
  StderrCapture err;
  Wrap::Options o;
  o.data = json::string(std::string(8 << 20, 'y'));
  const Wrap::ExchangeResult r = Wrap::_send_request_over_socket(conn->get(), o);
  // Called only to put standard error back before the checks below can print; the text itself is
  // not used.
  err.text();
  EXPECT_EQ(r.sent, 0);
  // The response is optional: empty text means that the daemon was read to its end and said
  // nothing, and an absent one belongs to a streamed answer.
  EXPECT_EQ(r.response, std::string());  // empty, not absent
  EXPECT_FALSE(r.stream);
}

TEST_F(WrapTest, DaemonThatClosesWithoutAnsweringGivesTheEmptyText) {
  ScriptedDaemon d({"close"});
  auto conn = Wrap::_get_otwrapd_connection({}, d.socket_path());
  ASSERT_TRUE(conn);
  const Wrap::ExchangeResult r = Wrap::_send_request_over_socket(conn->get(), cron_fetch());
  // The request went out in full, so the flag stays 1 although no answer came; only a failed send
  // clears it.
  EXPECT_EQ(r.sent, 1);
  EXPECT_EQ(r.response, std::string());
}

// ---- nowait and stream.

TEST_F(WrapTest, NowaitReadsNothingAndWritesNoResponseTrace) {
  ScriptedDaemon d({"delay:100:={\"status\":1}"});
  auto conn = Wrap::_get_otwrapd_connection({}, d.socket_path());
  ASSERT_TRUE(conn);
  // Traces are written from level 3 on, so the missing response trace below is due to nowait and
  // not to the level.
  Ostrel::Debug::debug_level(3);
  StderrCapture err;
  Wrap::Options o = cron_fetch();
  o.nowait = true;
  const Wrap::ExchangeResult r = Wrap::_send_request_over_socket(conn->get(), o);
  const std::string traces = err.text();
  EXPECT_EQ(r.response, std::string("{}"));
  EXPECT_TRUE(contains(traces, "Ostrel::Wrap request to otwrapd: "));
  EXPECT_FALSE(contains(traces, "Ostrel::Wrap response of otwrapd: "));
  // Nothing was read: the answer is still waiting on the socket.
  d.stop();
  char c;
  // MSG_DONTWAIT makes an empty socket fail at once instead of hanging the test, so the byte has
  // to be there already.
  EXPECT_EQ(::recv(conn->get(), &c, 1, MSG_DONTWAIT), 1);
  // The record of a nowait request is the decoded empty map.
  EXPECT_EQ(Wrap::_outcome_record(o, r), json::object{});
}

TEST_F(WrapTest, StreamCopiesTheAnswerAndReturnsTheStreamedRecord) {
  const std::string answer = "not even JSON: streamed answers are not decoded";
  ScriptedDaemon d({"=" + answer});
  UniqueFd out = temp_file();
  Wrap::Options o = cron_fetch();
  o.stream = out.get();
  const json::object rec = Wrap::_send_otwrapd_request_at(o, d.socket_path());
  // The status reports that the copy was made and says nothing about the content, which the client
  // does not decode.
  EXPECT_EQ(rec, (json::object{{"status", 1}, {"error", 0}, {"streamed", 1}}));
  EXPECT_EQ(read_fd(out.get()), answer);
  EXPECT_TRUE(log_->records().empty());
}

TEST_F(WrapTest, StreamOfALargeAnswerInChunks) {
  // Serves only to provide a directory for the answer file.
  ScriptedDaemon probe({"close"});
  const std::string answer_path = probe.dir() + "/answer";
  // More than one chunk, and not a multiple of it.
  const std::string answer = std::string(Wrap::STREAM_CHUNK * 2 + 123, 'b') + "end";
  {
    UniqueFd f(::open(answer_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(f.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  // The "@" form answers with the contents of the named file, which keeps a large answer out of
  // the script.
  ScriptedDaemon d({"@" + answer_path});
  auto conn = Wrap::_get_otwrapd_connection({}, d.socket_path());
  ASSERT_TRUE(conn);
  UniqueFd out = temp_file();
  Wrap::Options o;
  o.stream = out.get();
  const Wrap::ExchangeResult r = Wrap::_send_request_over_socket(conn->get(), o);
  // A streamed answer is not kept in memory: the response is absent, and the result names the
  // descriptor that was written to.
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.stream, out.get());
  EXPECT_EQ(read_fd(out.get()), answer);
}

TEST_F(WrapTest, StreamAndNowaitCopyNothing) {
  ScriptedDaemon d({"={\"status\":1}"});
  UniqueFd out = temp_file();
  Wrap::Options o = cron_fetch();
  o.stream = out.get();
  o.nowait = true;
  const json::object rec = Wrap::_send_otwrapd_request_at(o, d.socket_path());
  // The record is the same as for a real copy, so a caller who sets both options cannot tell from
  // it that nothing was written.
  EXPECT_EQ(rec, (json::object{{"status", 1}, {"error", 0}, {"streamed", 1}}));
  EXPECT_EQ(read_fd(out.get()), "");
}

TEST_F(WrapTest, FailedStreamCopyThrowsAndRestoresTheSignalDisposition) {
  ScriptedDaemon d({"={\"status\":1}"});
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // Both ends get an owner at once, so that closing the read end next leaves the write end open
  // and still closed on exit.
  UniqueFd rd(p[0]), wr(p[1]);
  rd.reset();  // writing to the pipe now raises SIGPIPE
  struct sigaction before {
  }, after{};
  // A null new action only reads the current disposition and leaves it unchanged.
  sigaction(SIGPIPE, nullptr, &before);
  Wrap::Options o = cron_fetch();
  o.stream = wr.get();
  EXPECT_ANY_THROW(Wrap::_send_otwrapd_request_at(o, d.socket_path()));
  sigaction(SIGPIPE, nullptr, &after);
  // The exchange leaves through an exception here, so the disposition has to be put back on that
  // path as well.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// ---- Descriptor passing.

TEST_F(WrapTest, PassedDescriptorArrivesBeforeTheRequestText) {
  ScriptedDaemon d({"={\"status\":1}"});
  UniqueFd passed = temp_file();
  struct stat st {};
  ASSERT_EQ(::fstat(passed.get(), &st), 0);
  Wrap::Options o = cron_fetch();
  o.fdpass = passed.get();
  Wrap::_send_otwrapd_request_at(o, d.socket_path());
  const auto got = d.passed_fd(1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->offset, 0);
  // The receiver gets a descriptor of its own, whose number may differ, so the file is recognised
  // by device and inode.
  EXPECT_EQ(got->dev, st.st_dev);
  EXPECT_EQ(got->ino, st.st_ino);
  const std::string req = d.request(1).value();
  ASSERT_GT(req.size(), 1u);
  EXPECT_EQ(req[1], '{');  // one carrier byte, then the request text
}

// ---- Traces and secrets.

json::object all_credentials_env() {
  // The credentials share the prefix "SECRET-", so one search finds a leak of any of them. The
  // address has no such prefix and shows that ordinary values remain readable in a trace.
  return {{"REMOTE_PASSWORD", "SECRET-pw"},       {"HTTP_COOKIE", "SECRET-cookie"},
          {"ot_security_token", "SECRET-token"},  {"OTRESELLERSESSION", "SECRET-session"},
          {"OTRESELLERSESSIONKEY", "SECRET-key"}, {"REMOTE_ADDR", "192.0.2.7"}};
}

TEST_F(WrapTest, TracesAtLevelThreeMaskCredentialsButNotTheWire) {
  struct Case {
    int level;
    bool traced;
  };
  // Level 2 is the highest that must stay silent, and level 3 the first that traces.
  for (const Case c : {Case{2, false}, Case{3, true}}) {
    SCOPED_TRACE(c.level);
    ScriptedDaemon d({R"(={"status":1,"statusmsg":"traced"})"});
    Ostrel::Debug::debug_level(c.level);
    Wrap::Options o = cron_fetch();
    o.env = all_credentials_env();
    StderrCapture err;
    Wrap::_send_otwrapd_request_at(o, d.socket_path());
    const std::string traces = err.text();
    // Lowered before the checks, so that a later exchange in the test is not traced.
    Ostrel::Debug::debug_level(0);
    EXPECT_EQ(contains(traces, "Ostrel::Wrap request to otwrapd: {"), c.traced) << traces;
    EXPECT_EQ(contains(traces, "Ostrel::Wrap response of otwrapd: {\"status\":1,\"statusmsg\":\"traced\"}\n\n"),
              c.traced)
        << traces;
    // Checked at both levels, although at level 2 nothing is expected to be traced in the first
    // place.
    EXPECT_FALSE(contains(traces, "SECRET-")) << traces;
    if (c.traced) {
      EXPECT_TRUE(contains(traces, "\"REMOTE_PASSWORD\":\"********\""));
      EXPECT_TRUE(contains(traces, "192.0.2.7"));
      EXPECT_TRUE(contains(traces, "\nEND\n\n"));
    }
    // Masking must work on a copy for the trace: the daemon still needs the real values, and they
    // have to arrive unchanged.
    const std::string wire = d.request(1).value();
    for (const auto& kv : all_credentials_env()) EXPECT_TRUE(contains(wire, kv.value().as_string()));
  }
}

TEST_F(WrapTest, EnvNeverReachesLogsWarningsOrErrors) {
  const std::string missing = missing_socket();
  // The first answer meets the oversized request and the other four meet the loop below. Together
  // with the missing socket they cover a failed connect, a broken pipe, a reported error, a wrong
  // kind of value and a text that is not JSON.
  ScriptedDaemon d(
      {"early-close", R"(={"error":1,"exit_code":256,"statusmsg":"no"})", "=[1]", "=not json", "={\"error\":1}"});
  Wrap::Options o = cron_fetch();
  o.env = all_credentials_env();
  StderrCapture err;
  std::string errors;
  Wrap::_send_otwrapd_request_at(o, missing);
  Wrap::Options big = o;
  // At 8 MiB the request does not fit into the socket buffer, so the early close breaks the send.
  big.data = json::string(std::string(8 << 20, 'z'));
  Wrap::_send_otwrapd_request_at(big, d.socket_path());
  for (int i = 0; i < 4; ++i) {
    try {
      const json::object rec = Wrap::_send_otwrapd_request_at(o, d.socket_path());
      errors += json::serialize(rec);
    } catch (const std::exception& e) {
      // The answer that is not JSON arrives here as an exception, and its message is searched like
      // the records.
      errors += e.what();
    }
  }
  const std::string stderr_text = err.text();
  std::string logged;
  for (const auto& l : log_->records()) logged += l.message + "\n";
  for (const auto& e : Wrap::OTERROR()) logged += e.second + "\n";
  // Guards against an empty success: searching for leaks means something only if messages were
  // really written, and the same holds for the broken pipe on standard error.
  EXPECT_GE(log_->records().size(), 4u);
  EXPECT_TRUE(contains(stderr_text, "Broken pipe")) << stderr_text;
  // The address must be absent as well, since no tracing is on and these messages have no reason
  // to quote any part of env.
  for (const std::string_view value : {"SECRET-", "192.0.2.7"}) {
    EXPECT_FALSE(contains(stderr_text, value)) << stderr_text;
    EXPECT_FALSE(contains(logged, value)) << logged;
    EXPECT_FALSE(contains(errors, value)) << errors;
  }
}

// ---- Stuck daemons: the inactivity deadline, cut short through the seam.

class ShortDeadline {
 public:
  // Setting the deadline returns the former value, which is kept here so that the destructor
  // restores it even when a test leaves early.
  explicit ShortDeadline(std::chrono::milliseconds t) : before_(Wrap::_set_inactivity_timeout(t)) {}
  ~ShortDeadline() { Wrap::_set_inactivity_timeout(before_); }
  // A copy would put the old deadline back when it ends, while the first object is still meant to
  // hold the short one.
  ShortDeadline(const ShortDeadline&) = delete;
  ShortDeadline& operator=(const ShortDeadline&) = delete;

 private:
  std::chrono::milliseconds before_;
};

// The text contains both the deadline and the names of the request, so it matches only tests that
// set 200 ms and send cron_fetch().
const json::object kTimedOut{
    {"status", 0},
    {"error", 1},
    {"statusmsg", "otwrapd did not answer in time (no progress for 200 ms) to the request Ostrel/Cron/fetch."}};

TEST_F(WrapTest, DeadlineIsThirtySecondsUnlessTheSeamSaysOtherwise) {
  const auto before = Wrap::_set_inactivity_timeout(std::chrono::milliseconds(200));
  EXPECT_EQ(before, std::chrono::seconds(30));
  // Put back before the message is built, since the message quotes the deadline in force. Thirty
  // seconds is written in seconds, while 200 ms stays in milliseconds.
  Wrap::_set_inactivity_timeout(before);
  EXPECT_EQ(Wrap::_timeout_message(cron_fetch()),
            "otwrapd did not answer in time (no progress for 30 seconds) to the request Ostrel/Cron/fetch.");
}

TEST_F(WrapTest, StuckDaemonsEndWithTheTimeoutRecord) {
  const ShortDeadline deadline(std::chrono::milliseconds(200));
  const std::string ok = R"({"status":1,"statusmsg":"OK","data":{"crontab":"x"}})";
  struct Case {
    const char* name;
    std::string form;
    bool big_request = false;  // larger than the socket buffers take without a reader
    bool stream = false;
  };
  // One byte every 20 ms still ends in the timeout, although the gaps are far below 200 ms. A
  // complete answer also times out if the daemon keeps the connection open, because its end is
  // marked by the close. The daemon that does not read shows that sending is under the deadline
  // too.
  const Case cases[] = {
      {"never answers", "stall"},
      {"answers too late", "delay:5000:=" + ok},
      {"trickles a byte at a time", "trickle:1:20:=" + ok},
      {"answers and never closes", "hold:=" + ok},
      {"never reads", "deaf", true},
      {"never answers a stream request", "stall", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_->clear();
    // Log and map are emptied for each case, as the checks below expect exactly one warning and
    // one entry.
    Wrap::OTERROR().clear();
    ScriptedDaemon d({c.form});
    Wrap::Options o = cron_fetch();
    if (c.big_request) o.data = json::string(std::string(8 << 20, 'x'));
    UniqueFd out = temp_file();
    if (c.stream) o.stream = out.get();
    const auto start = std::chrono::steady_clock::now();
    const json::object rec = Wrap::_send_otwrapd_request_at(o, d.socket_path());
    // The bound is below the five seconds of the delayed answer, so waiting for that answer would
    // fail the test.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_EQ(rec, kTimedOut);
    EXPECT_EQ(warnings(), std::vector<std::string>{std::string(kTimedOut.at("statusmsg").as_string())});
    // A timeout records under "main" when no context is set, as a failed connect does.
    EXPECT_EQ(Wrap::OTERROR(), (Wrap::ErrorMap{{"main", std::string(kTimedOut.at("statusmsg").as_string())}}));
  }
}

// A listener that never accepts: with room in its backlog the connect
// succeeds and the answer never comes; with a full backlog the connect
// itself never completes.
TEST_F(WrapTest, ListenerThatNeverAcceptsEndsWithTheTimeoutRecord) {
  const ShortDeadline deadline(std::chrono::milliseconds(200));
  // Its directory holds the two sockets that the test creates itself.
  ScriptedDaemon scratch({"close"});
  for (bool full : {false, true}) {
    SCOPED_TRACE(full ? "backlog full" : "room in the backlog");
    log_->clear();
    const std::string path = scratch.dir() + (full ? "/full.sock" : "/room.sock");
    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies the terminating zero as well; the path and that byte have to fit into sun_path.
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    // With a backlog of 0 one connection can still wait to be accepted: the client's own in the
    // first round, the filler in the second.
    ASSERT_EQ(::listen(listener.get(), 0), 0);
    // Declared outside the branch so that it stays connected, and keeps the place taken, while the
    // request runs.
    UniqueFd filler;
    if (full) {
      filler.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      ASSERT_EQ(::connect(filler.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << strerror(errno);
    }
    const auto start = std::chrono::steady_clock::now();
    const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), path);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    // The caller gets the same record in both rounds; only the log tells whether the connect or
    // the answer was too slow.
    EXPECT_EQ(rec, kTimedOut);
    ASSERT_EQ(warnings().size(), 1u);
    if (full) {
      EXPECT_EQ(warnings()[0], "Cannot reach otwrapd: connect(" + path + "): " + strerror(ETIMEDOUT));
    }
  }
}

// An answer that keeps arriving is never cut, however long it takes: here
// 2 MiB in pieces of 64 KiB, 50 ms apart, against a deadline of 200 ms.
TEST_F(WrapTest, AnswerThatKeepsArrivingIsNeverCut) {
  const ShortDeadline deadline(std::chrono::milliseconds(200));
  ScriptedDaemon probe({"close"});
  const std::string crontab(2 << 20, 'c');
  const std::string answer = R"({"status":1,"data":{"crontab":")" + crontab + "\"}}";
  const std::string path = probe.dir() + "/answer";
  {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(::write(f.get(), answer.data(), answer.size()), static_cast<ssize_t>(answer.size()));
  }
  // The JSON around the crontab makes the answer slightly more than 32 pieces of 64 KiB, so 33 are
  // sent. With 32 pauses of 50 ms that takes about 1.6 seconds, eight times the deadline.
  ScriptedDaemon d({"trickle:65536:50:@" + path});
  const auto start = std::chrono::steady_clock::now();
  const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), d.socket_path());
  // Without this lower bound the test could pass on an answer that came at once and had no chance
  // to be cut.
  EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000)) << "the answer trickled";
  EXPECT_EQ(rec.at("status"), 1);
  EXPECT_EQ(rec.at("data").at("crontab").as_string().size(), crontab.size());
  EXPECT_TRUE(warnings().empty());
}

// ---- Size: an answer of 100 MiB is read whole.

TEST_F(WrapTest, HundredMebibyteAnswerIsReadWhole) {
  ScriptedDaemon probe({"close"});
  const std::string path = probe.dir() + "/big-answer";
  const std::size_t size = std::size_t{100} << 20;
  {
    UniqueFd f(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(f);
    std::string block(1 << 20, 'q');
    // Marks the start of each mebibyte, so that bytes lost or doubled on the way would move the
    // mark checked at the end.
    block.front() = '<';
    for (std::size_t done = 0; done < size; done += block.size())
      ASSERT_EQ(::write(f.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
  }
  ScriptedDaemon d({"@" + path});
  auto conn = Wrap::_get_otwrapd_connection({}, d.socket_path());
  ASSERT_TRUE(conn);
  // Stays with the raw exchange, because this content is not JSON and decoding it would throw.
  const Wrap::ExchangeResult r = Wrap::_send_request_over_socket(conn->get(), cron_fetch());
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.response->size(), size);
  // The first byte of the last block, which sits here only if the 99 blocks before it arrived in
  // full.
  EXPECT_EQ((*r.response)[size - (1 << 20)], '<');
  EXPECT_EQ(r.response->back(), 'q');
}

// ---- _error_as_text.

TEST(ErrorAsText, EachKindOfValue) {
  struct Case {
    const char* json;
    std::string text;
  };
  // In a map, statusmsg, message and error are tried in this order, and one that is empty or "0"
  // is passed over. A list gives its first element; if that is a map it is written out as JSON and
  // not searched for a message.
  const Case cases[] = {
      {R"("plain")", "plain"},
      {"42", "42"},
      {"null", ""},
      {R"({"statusmsg":"s","message":"m","error":"e"})", "s"},
      {R"({"statusmsg":"0","message":"m"})", "m"},
      {R"({"statusmsg":"","message":"","error":"e"})", "e"},
      {R"({"other":1})", "unknown error"},
      {R"(["first",{"x":1}])", "first"},
      {R"([{"x":1}])", "{\"x\":1}"},
      {"[]", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(Wrap::_error_as_text(json::parse(c.json)), c.text);
  }
}

}  // namespace

// ---- The scripted daemon itself: its store mode plays the crontab
// requests, and the program keeps the command line others rely on.

namespace {

TEST_F(WrapTest, StoreModeSavesAndFetchesTheCrontab) {
  ScriptedDaemon probe({"close"});
  const std::string store = probe.dir() + "/crontab";
  // An empty script with a store path puts the daemon in store mode, where it answers from the
  // named file instead of from a list.
  ScriptedDaemon d({}, store);
  Wrap::Options fetch = cron_fetch();
  fetch.env = json::object{};
  json::object rec = Wrap::_send_otwrapd_request_at(fetch, d.socket_path());
  EXPECT_EQ(rec.at("status"), 1);
  // Nothing has been saved yet, and a missing crontab reads as empty text and not as a failure.
  EXPECT_EQ(rec.at("data").at("crontab"), "");
  // The length is given to match the literal, whose byte 0xE9 is not valid UTF-8 and has to
  // survive both the save and the fetch.
  const std::string text("0 * * * * /bin/true # caf\xE9\n", 27);
  rec = Wrap::_send_otwrapd_request_at({.namespace_ = "Ostrel",
                                        .module = "Cron",
                                        .function = "save",
                                        .env = json::object{},
                                        .data = json::object{{"crontab", text}}},
                                       d.socket_path());
  // The status inside data is the result of the save itself, apart from the outer one for the
  // request.
  EXPECT_EQ(rec.at("data").at("status"), 1);
  rec = Wrap::_send_otwrapd_request_at(fetch, d.socket_path());
  EXPECT_EQ(std::string_view(rec.at("data").at("crontab").as_string()), text);
}

TEST(ScriptedDaemonProgram, ServesTheCommandLineForms) {
  const std::string program = std::string(OSTREL_BUILD_DIR) + "/otwrapd_script";
  // The program is built separately from this test, so its absence is a reason to skip and not a
  // failure.
  if (::access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
  ScriptedDaemon scratch({"close"});
  const std::string sock = scratch.dir() + "/prog.sock";
  const std::string records = scratch.dir() + "/records";
  ASSERT_EQ(::mkdir(records.c_str(), 0700), 0);
  int out[2];
  // Close-on-exec drops the child's spare copies of both ends; the copy made on standard output
  // does not inherit the flag and stays open for the program.
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd rd(out[0]), wr(out[1]);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child does nothing but redirect, start the program and, if that fails, leave through
  // _exit, which skips the exit handlers and stream flushing that belong to the parent's test run.
  if (pid == 0) {
    ::dup2(wr.get(), STDOUT_FILENO);
    ::execl(program.c_str(), program.c_str(), "--socket", sock.c_str(), "--record-dir", records.c_str(),
            "={\"status\":1,\"n\":1}", "delay:10:={\"status\":1,\"n\":2}", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // With the parent's write end closed, a child that dies early gives end of file on the next read
  // instead of blocking it forever.
  wr.reset();
  char ready[6];
  // Waits for the program to announce itself, so that the first request does not come before its
  // socket exists.
  ASSERT_EQ(::read(rd.get(), ready, sizeof ready), 6);
  EXPECT_EQ(std::string_view(ready, 6), "ready\n");
  // The script has two answers for three requests, and the last one is repeated once the list is
  // used up.
  for (int n : {1, 2, 2}) {
    const json::object rec = Wrap::_send_otwrapd_request_at(cron_fetch(), sock);
    EXPECT_EQ(rec.at("n"), n);
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The program has to handle SIGTERM and exit with 0 by itself; being killed by the signal would
  // show as a signal death and fail.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  struct stat st {};
  EXPECT_NE(::stat(sock.c_str(), &st), 0);  // the socket file is removed
  // A record is written for each request and not for each scripted answer, so the third file
  // exists too.
  for (int n : {1, 2, 3}) {
    UniqueFd f(::open((records + "/request-" + std::to_string(n)).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(f) << n;
    const std::string req = read_fd(f.get());
    EXPECT_TRUE(contains(req, "\"function\":\"fetch\"")) << req;
  }
}

}  // namespace
