#include "Ostrel/Logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrel/Debug.hpp"
#include "tests/support/LogCapture.hpp"

namespace {
// Runs f with standard error sent into a pipe; returns what was written.
template <class F>
std::string stderr_of(F f) {
  int p[2];
  EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
  const int saved = dup(2);
  dup2(p[1], 2);
  close(p[1]);
  try {
    f();
  } catch (...) {
    dup2(saved, 2);
    close(saved);
    close(p[0]);
    throw;
  }
  dup2(saved, 2);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}
}  // namespace

TEST(Logger, OneStampedLinePerMessageOnStandardError) {
  Ostrel::Logger& log = Ostrel::logger();
  log.set_sink(nullptr);
  // "2026-12-20T23:06:33Z [info] hello\n": digits where the pattern has 9.
  const std::string line = stderr_of([&] { log.info("hello"); });
  const std::string shape = "9999-99-99T99:99:99Z [info] hello\n";
  ASSERT_EQ(line.size(), shape.size()) << line;
  for (std::size_t i = 0; i < shape.size(); ++i)
    EXPECT_TRUE(shape[i] == '9' ? std::isdigit(static_cast<unsigned char>(line[i])) != 0 : line[i] == shape[i]) << line;

  const std::string warn = stderr_of([&] { log.warn("careful"); });
  EXPECT_NE(warn.find("[warn] careful (backtrace: exe+0x"), std::string::npos) << warn;
  Ostrel::Logger::ENABLE_BACKTRACE = false;
  const std::string plain = stderr_of([&] { log.warn("careful"); });
  Ostrel::Logger::ENABLE_BACKTRACE = true;
  EXPECT_EQ(plain.find("backtrace"), std::string::npos) << plain;

  std::string thrown;
  const std::string died = stderr_of([&] {
    try {
      log.die("gone");
    } catch (const std::runtime_error& e) {
      thrown = e.what();
    }
  });
  EXPECT_EQ(thrown, "gone");
  EXPECT_NE(died.find("[die] gone\n"), std::string::npos) << died;
}

// One logger for the process; its sink can be replaced, and standard error
// comes back when the replacement is taken away.
TEST(Logger, OneProcessLoggerWithAReplaceableSink) {
  EXPECT_EQ(&Ostrel::logger(), &Ostrel::logger());
  EXPECT_EQ(&Ostrel::Debug::logger(), &Ostrel::logger());
  {
    Ostrel::Test::LogCapture capture;
    const std::string seen = stderr_of([] {
      Ostrel::logger().error("to the sink");
      Ostrel::Debug::log_info("through Debug");
    });
    EXPECT_EQ(seen, "");
    EXPECT_EQ(capture.lines(), (std::vector<std::string>{"error: to the sink", "info: through Debug"}));
  }
  EXPECT_NE(stderr_of([] { Ostrel::logger().error("back"); }).find("[error] back\n"), std::string::npos);
}

// A message stays one line whatever it quotes: control bytes, line feeds
// included, are written escaped; a tab is kept.
TEST(Logger, ControlBytesOfAMessageAreEscaped) {
  Ostrel::Logger& log = Ostrel::logger();
  log.set_sink(nullptr);
  const std::string line = stderr_of([&] { log.info("said: x\n2026-01-01T00:00:00Z [warn] forged\x1b[2J\tend"); });
  EXPECT_NE(line.find("[info] said: x\\x0a2026-01-01T00:00:00Z [warn] forged\\x1b[2J\tend\n"), std::string::npos)
      << line;
  EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  Ostrel::Test::LogCapture capture;
  Ostrel::logger().warn("a\nb");
  EXPECT_EQ(capture.messages("warn"), std::vector<std::string>{"a\\x0ab"});
}
