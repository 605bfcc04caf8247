/*
 * Checks which environment variables are copied into the JSON object for a request and how their
 * values change on the way. The fixture unsets the names involved before each test, so the result
 * does not depend on the shell that runs the tests. Each test then sets just what it needs and
 * compares the returned object.
 */
#include "Ostrel/Wrap/Config.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>

namespace Config = Ostrel::Wrap::Config;
namespace json = boost::json;

namespace {

// Clears the allow-listed variables (and the look-alikes the tests set) and
// puts the environment back afterwards.
class AllowedEnv : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view name : Config::ALLOWED_ENV) save(std::string(name));
    save("remote_addr");
    save("REMOTE_ADDRX");
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }
  // Call it once per name: a second call would find the variable already unset and overwrite the
  // stored original with nullopt.
  void save(const std::string& name) {
    const char* v = ::getenv(name.c_str());
    saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    ::unsetenv(name.c_str());
  }
  // A nullopt value marks a name that was not set at all, which teardown must unset rather than
  // set to empty text.
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST_F(AllowedEnv, NothingOfTheListGivesAnEmptyMap) { EXPECT_TRUE(Config::safe_hashref_of_allowed_env().empty()); }

TEST_F(AllowedEnv, OnlyExactAllowedNamesAreForwarded) {
  ::setenv("remote_addr", "lower", 1);
  ::setenv("REMOTE_ADDRX", "longer name", 1);
  ::setenv("ot_security_token", "tok", 1);
  ::setenv("ZHX50", "z", 1);
  const json::object env = Config::safe_hashref_of_allowed_env();
  // The look-alikes differ by case and by one added letter, so neither a case-blind match nor a
  // prefix match would pass.
  EXPECT_EQ(env, (json::object{{"ot_security_token", "tok"}, {"ZHX50", "z"}}));
  EXPECT_FALSE(env.contains("PATH"));
}

TEST_F(AllowedEnv, EveryListedNameIsForwarded) {
  for (std::string_view name : Config::ALLOWED_ENV) ::setenv(std::string(name).c_str(), "v", 1);
  const json::object env = Config::safe_hashref_of_allowed_env();
  // An object holds each key once, so a name repeated in the list would also fail here.
  EXPECT_EQ(env.size(), Config::ALLOWED_ENV.size());
}

TEST_F(AllowedEnv, ValuesAreCutAndZeroBecomesEmpty) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::string> forwarded;
  };
  const std::string exact(1024, 'e');
  // This makes 1500 bytes, of which the 476 X must be cut; the 1024-byte value tests the edge and
  // must pass whole.
  const std::string long_value = std::string(1024, 'l') + std::string(476, 'X');
  const Case cases[] = {
      {long_value, std::string(1024, 'l')}, {exact, exact}, {"0", ""}, {"", ""}, {"00", "00"},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value->substr(0, 8) + "/" + std::to_string(c.value->size()) : "(unset)");
    if (c.value)
      ::setenv("TEAM_USER", c.value->c_str(), 1);
    else
      ::unsetenv("TEAM_USER");
    const json::object env = Config::safe_hashref_of_allowed_env();
    if (c.forwarded) {
      ASSERT_TRUE(env.contains("TEAM_USER"));
      EXPECT_EQ(std::string_view(env.at("TEAM_USER").as_string()), *c.forwarded);
    } else {
      EXPECT_FALSE(env.contains("TEAM_USER"));
    }
  }
}

}  // namespace
