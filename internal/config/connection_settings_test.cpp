/*
 * Tests the units and refusals of ParseDuration, LoadConnectionSettings through a map-backed
 * lookup, the per-address cap, and the connection cap derived from the descriptor limit.
 */
#include "internal/config/connection_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orventa::config {
namespace {

using namespace std::chrono_literals;

TEST(ParseDuration, UnitsAndRefusals) {
  struct Case {
    std::string text;
    std::optional<std::chrono::milliseconds> want;
  };
  // Refused: zero, a missing number, signs, fractions, a space before the unit, unknown or
  // upper-case units, and a value past the one-year bound.
  const Case cases[] = {
      {"30s", 30s},  {"30", 30s},      {"1500ms", 1500ms}, {"2m", 2min}, {"1h", 1h},
      {"0", {}},     {"0s", {}},       {"", {}},           {"s", {}},    {"-1s", {}},
      {"1.5s", {}},  {"10 s", {}},     {"2d", {}},         {"1S", {}},   {"99999999999999h", {}},
  };
  for (const Case& tc : cases) {
    Result<std::chrono::milliseconds> got = ParseDuration(tc.text);
    if (tc.want) {
      ASSERT_TRUE(got) << tc.text;
      EXPECT_EQ(*got, *tc.want) << tc.text;
    } else {
      EXPECT_FALSE(got) << tc.text;
    }
  }
}

Result<ConnectionSettings> LoadFrom(const std::map<std::string, std::string, std::less<>>& env) {
  return LoadConnectionSettings([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(LoadConnectionSettings, DefaultsAndOverrides) {
  // An empty variable is treated as unset, so the defaults stay.
  Result<ConnectionSettings> d = LoadFrom({{"ORVENTA_IDLE_TIMEOUT", ""}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->HeaderTimeout, 30s);
  EXPECT_EQ(d->IdleTimeout, 2min);
  EXPECT_EQ(d->BodyTimeout, 2min);
  EXPECT_EQ(d->WriteTimeout, 2min);
  EXPECT_EQ(d->MaxConnections, 0u);
  EXPECT_EQ(d->MaxWorkers, 128u);

  // A bare "2" counts seconds, and " 4 " is trimmed before parsing.
  Result<ConnectionSettings> s = LoadFrom({{"ORVENTA_HEADER_TIMEOUT", "1s"},
                                           {"ORVENTA_IDLE_TIMEOUT", "2"},
                                           {"ORVENTA_BODY_TIMEOUT", "1500ms"},
                                           {"ORVENTA_WRITE_TIMEOUT", "3m"},
                                           {"ORVENTA_MAX_CONNECTIONS", "50"},
                                           {"ORVENTA_MAX_WORKERS", " 4 "},
                                           {"ORVENTA_MAX_REQUESTS_PER_ADDRESS", "3"}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->HeaderTimeout, 1s);
  EXPECT_EQ(s->IdleTimeout, 2s);
  EXPECT_EQ(s->BodyTimeout, 1500ms);
  EXPECT_EQ(s->WriteTimeout, 3min);
  EXPECT_EQ(s->MaxConnections, 50u);
  EXPECT_EQ(s->MaxWorkers, 4u);
  // The explicit per-address setting wins over half the workers.
  EXPECT_EQ(RequestsPerAddress(*s), 3u);
}

TEST(RequestsPerAddress, HalfTheWorkersUnlessSet) {
  ConnectionSettings s;
  // With MaxRequestsPerAddress unset the cap is half of the 128 default workers.
  EXPECT_EQ(RequestsPerAddress(s), 64u);
  s.MaxWorkers = 1;
  // Half of one worker rounds to 0, which is raised to 1.
  EXPECT_EQ(RequestsPerAddress(s), 1u);
  s.MaxRequestsPerAddress = 500;
  EXPECT_EQ(RequestsPerAddress(s), 500u);
}

TEST(LoadConnectionSettings, MalformedValuesNameTheVariable) {
  // Each bad value, alone in the environment, must fail with a message that starts with the
  // variable's name and a colon.
  const std::pair<std::string, std::string> cases[] = {
      {"ORVENTA_HEADER_TIMEOUT", "soon"}, {"ORVENTA_BODY_TIMEOUT", "0"},  {"ORVENTA_MAX_CONNECTIONS", "-5"},
      {"ORVENTA_MAX_WORKERS", "0"},       {"ORVENTA_MAX_WORKERS", "many"},
      {"ORVENTA_MAX_REQUESTS_PER_ADDRESS", "0"},
  };
  for (const auto& [name, value] : cases) {
    Result<ConnectionSettings> s = LoadFrom({{name, value}});
    ASSERT_FALSE(s) << name << "=" << value;
    // rfind from position 0 tests for a prefix only.
    EXPECT_EQ(s.error().message().rfind(name + ": ", 0), 0u) << s.error().message();
  }
}

TEST(DefaultMaxConnections, LeavesRoomForFiles) {
  // 1000 descriptors are kept back when there are at least 2000.
  EXPECT_EQ(DefaultMaxConnections(20000), 19000u);
  EXPECT_EQ(DefaultMaxConnections(2000), 1000u);
  EXPECT_EQ(DefaultMaxConnections(1024), 512u);
  EXPECT_EQ(DefaultMaxConnections(256), 128u);
  // A limit of 10 gives half, 5, and then the floor of 16 applies.
  EXPECT_EQ(DefaultMaxConnections(10), 16u);
}

}  // namespace
}  // namespace orventa::config
