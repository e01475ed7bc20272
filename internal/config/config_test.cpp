/*
 * Checks Load and Validate through LoadFrom, which serves variables from a map, so only the last
 * test touches the process environment, through getEnv and LookupProcessEnv. The cases pin the
 * defaults, show that empty equals unset and that set values are kept byte for byte, and cover how
 * DBPath follows DataDir, which registration words open sign-up, how the public URL is trimmed and
 * when Validate refuses.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace orventa::config {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The map's transparent comparator lets find take the string_view name without building a string.
Config LoadFrom(const Env& env) {
  return Load([&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(ConfigLoad, DefaultsWithNothingSet) {
  const Config c = LoadFrom({});
  EXPECT_EQ(c.Env, "development");
  EXPECT_EQ(c.Port, "8080");
  EXPECT_EQ(c.JWTSecret, "replace-this-dev-secret");
  EXPECT_EQ(c.DataDir, "./data");
  // DataDir "./data" joined with the file name is expected as "data/orventa.db", so the join is
  // expected to drop the leading "./".
  EXPECT_EQ(c.DBPath, "data/orventa.db");
  EXPECT_TRUE(c.RegistrationOpen);
  EXPECT_EQ(c.PublicURL, "http://localhost:8080");
  EXPECT_EQ(c.SMTPHost, "");
  EXPECT_EQ(c.SMTPPort, "587");
  EXPECT_EQ(c.SMTPUsername, "");
  EXPECT_EQ(c.SMTPPassword, "");
  EXPECT_EQ(c.SMTPFrom, "");
  // has_value means Validate passed: the development defaults are accepted outside production.
  EXPECT_TRUE(c.Validate().has_value());
}

TEST(ConfigLoad, EmptyValuesTakeTheDefaults) {
  Env env;
  for (const char* name : {"ORVENTA_DATA_DIR", "ORVENTA_DB_PATH", "ORVENTA_ENV", "ORVENTA_PORT",
                           "ORVENTA_JWT_SECRET", "ORVENTA_REGISTRATION_MODE", "ORVENTA_PUBLIC_URL",
                           "ORVENTA_SMTP_HOST", "ORVENTA_SMTP_PORT", "ORVENTA_SMTP_USERNAME",
                           "ORVENTA_SMTP_PASSWORD", "ORVENTA_SMTP_FROM"}) {
    // Every variable is present but empty; each must then match a load with nothing set.
    env[name] = "";
  }
  const Config c = LoadFrom(env);
  const Config d = LoadFrom({});
  EXPECT_EQ(c.Env, d.Env);
  EXPECT_EQ(c.Port, d.Port);
  EXPECT_EQ(c.JWTSecret, d.JWTSecret);
  EXPECT_EQ(c.DataDir, d.DataDir);
  EXPECT_EQ(c.DBPath, d.DBPath);
  EXPECT_EQ(c.RegistrationOpen, d.RegistrationOpen);
  EXPECT_EQ(c.PublicURL, d.PublicURL);
  EXPECT_EQ(c.SMTPPort, d.SMTPPort);
}

TEST(ConfigLoad, SetValuesAreTakenVerbatim) {
  // Nothing is trimmed or checked. A leading space keeps " production" from counting as
  // production, and a port that is no number is stored as given.
  const Config c = LoadFrom({
      {"ORVENTA_ENV", " production"},
      {"ORVENTA_PORT", "not-a-port"},
      {"ORVENTA_JWT_SECRET", " s "},
      {"ORVENTA_SMTP_HOST", "mail.example.org"},
      {"ORVENTA_SMTP_PORT", "2525"},
      {"ORVENTA_SMTP_USERNAME", "Mailer"},
      {"ORVENTA_SMTP_PASSWORD", "pw with spaces "},
      {"ORVENTA_SMTP_FROM", "Orventa <noreply@example.org>"},
  });
  EXPECT_EQ(c.Env, " production");
  EXPECT_EQ(c.Port, "not-a-port");
  EXPECT_EQ(c.JWTSecret, " s ");
  EXPECT_EQ(c.SMTPHost, "mail.example.org");
  EXPECT_EQ(c.SMTPPort, "2525");
  EXPECT_EQ(c.SMTPUsername, "Mailer");
  EXPECT_EQ(c.SMTPPassword, "pw with spaces ");
  EXPECT_EQ(c.SMTPFrom, "Orventa <noreply@example.org>");
}

TEST(ConfigLoad, DatabasePath) {
  struct Case {
    const char* name;
    Env env;
    std::string data_dir;
    std::string db_path;
  };
  // A set ORVENTA_DB_PATH is taken as given and not cleaned. Only the derived default goes through
  // the join, so "./a/../b//" gives "b/orventa.db".
  const Case cases[] = {
      {"data dir only", {{"ORVENTA_DATA_DIR", "/srv/orventa/"}}, "/srv/orventa/", "/srv/orventa/orventa.db"},
      {"relative data dir is cleaned in the join", {{"ORVENTA_DATA_DIR", "./a/../b//"}}, "./a/../b//", "b/orventa.db"},
      {"db path wins", {{"ORVENTA_DATA_DIR", "/srv/x"}, {"ORVENTA_DB_PATH", "/var/db/../o.db"}}, "/srv/x", "/var/db/../o.db"},
      {"db path alone", {{"ORVENTA_DB_PATH", "meta.sqlite"}}, "./data", "meta.sqlite"},
  };
  for (const auto& c : cases) {
    const Config cfg = LoadFrom(c.env);
    EXPECT_EQ(cfg.DataDir, c.data_dir) << c.name;
    EXPECT_EQ(cfg.DBPath, c.db_path) << c.name;
  }
}

TEST(ConfigLoad, RegistrationMode) {
  struct Case {
    std::optional<std::string> value;
    bool open;
  };
  // Only the four letters of open, in any ASCII case, open registration. Surrounding spaces,
  // longer or shorter words and multi-byte characters all close it, while unset and empty fall
  // back to open.
  const Case cases[] = {
      {std::nullopt, true},
      {"", true},
      {"open", true},
      {"OPEN", true},
      {"Open", true},
      {"oPeN", true},
      {"closed", false},
      {"CLOSED", false},
      {" open", false},
      {"open ", false},
      {"opens", false},
      {"ope", false},
      {"\xC3\xB6pen", false},  // "öpen"
      {"op\xE2\x84\xAAn", false},  // a KELVIN SIGN is no letter of "open"
      {"invite", false},
  };
  for (const auto& c : cases) {
    Env env;
    // A nullopt case leaves the variable out of the map rather than setting it empty.
    if (c.value) env["ORVENTA_REGISTRATION_MODE"] = *c.value;
    EXPECT_EQ(LoadFrom(env).RegistrationOpen, c.open) << (c.value ? "'" + *c.value + "'" : "unset");
  }
}

TEST(ConfigLoad, PublicURLLosesEveryTrailingSlash) {
  struct Case {
    std::string value;
    std::string want;
  };
  // Every trailing slash goes, even when nothing is left; a trailing space stops the trimming.
  const Case cases[] = {
      {"https://cloud.example.org", "https://cloud.example.org"},
      {"https://cloud.example.org/", "https://cloud.example.org"},
      {"https://cloud.example.org///", "https://cloud.example.org"},
      {"https://example.org/orventa//", "https://example.org/orventa"},
      {"/", ""},
      {"///", ""},
      {"https://example.org/ ", "https://example.org/ "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadFrom({{"ORVENTA_PUBLIC_URL", c.value}}).PublicURL, c.want) << c.value;
  }
}

TEST(ConfigValidate, OnlyProductionWithPlaceholderFails) {
  struct Case {
    const char* name;
    Env env;
    bool ok;
  };
  // Case-sensitive: only the exact word production counts. An empty secret fails because getEnv
  // turned it into the placeholder.
  const Case cases[] = {
      {"development default", {}, true},
      {"production, secret unset", {{"ORVENTA_ENV", "production"}}, false},
      {"production, secret empty", {{"ORVENTA_ENV", "production"}, {"ORVENTA_JWT_SECRET", ""}}, false},
      {"production, placeholder set explicitly",
       {{"ORVENTA_ENV", "production"}, {"ORVENTA_JWT_SECRET", "replace-this-dev-secret"}}, false},
      {"production, short secret", {{"ORVENTA_ENV", "production"}, {"ORVENTA_JWT_SECRET", "x"}}, true},
      {"Production is not production", {{"ORVENTA_ENV", "Production"}}, true},
      {"PRODUCTION is not production", {{"ORVENTA_ENV", "PRODUCTION"}}, true},
      {"staging", {{"ORVENTA_ENV", "staging"}}, true},
  };
  for (const auto& c : cases) {
    const Status st = LoadFrom(c.env).Validate();
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      // The failure must be the shared ErrInsecureJWTSecret, not merely an error with the same
      // text.
      EXPECT_TRUE(st.error().Is(ErrInsecureJWTSecret)) << c.name;
      EXPECT_EQ(st.error().message(), "ORVENTA_JWT_SECRET must be set to a secure value in production");
    }
  }
}

TEST(ConfigValidate, StorageSettings) {
  const Env s3 = {{"ORVENTA_STORAGE", "s3"},
                  {"ORVENTA_S3_ENDPOINT", "http://127.0.0.1:7480/"},
                  {"ORVENTA_S3_BUCKET", "files"},
                  {"ORVENTA_S3_ACCESS_KEY", "a"},
                  {"ORVENTA_S3_SECRET_KEY", "s"}};
  auto without = [&](const char* name) {
    Env e = s3;
    e.erase(name);
    return e;
  };
  auto with = [&](const char* name, const char* value) {
    Env e = s3;
    e[name] = value;
    return e;
  };
  const struct {
    const char* name;
    Env env;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"local by default", {}, nullptr},
      {"local", {{"ORVENTA_STORAGE", "local"}}, nullptr},
      {"unknown", {{"ORVENTA_STORAGE", "disk"}}, "ORVENTA_STORAGE must be \"local\" or \"s3\", not \"disk\""},
      {"s3 complete", s3, nullptr},
      {"s3 without endpoint", without("ORVENTA_S3_ENDPOINT"), "ORVENTA_S3_ENDPOINT must be set when ORVENTA_STORAGE is s3"},
      {"s3 without bucket", without("ORVENTA_S3_BUCKET"), "ORVENTA_S3_BUCKET must be set when ORVENTA_STORAGE is s3"},
      {"s3 without secret", without("ORVENTA_S3_SECRET_KEY"), "ORVENTA_S3_SECRET_KEY must be set when ORVENTA_STORAGE is s3"},
      {"s3 endpoint without scheme", with("ORVENTA_S3_ENDPOINT", "127.0.0.1:7480"),
       "ORVENTA_S3_ENDPOINT must start with http:// or https://"},
  };
  for (const auto& c : cases) {
    const Status st = LoadFrom(c.env).Validate();
    EXPECT_EQ(st.has_value(), c.error == nullptr) << c.name;
    if (!st && c.error != nullptr) {
      EXPECT_EQ(st.error().message(), c.error) << c.name;
    }
  }
  const Config cfg = LoadFrom(s3);
  EXPECT_EQ(cfg.S3Endpoint, "http://127.0.0.1:7480");
  EXPECT_EQ(cfg.S3Region, "us-east-1");
  EXPECT_EQ(cfg.S3Prefix, "");
}

TEST(ConfigLoad, ProductionFlag) {
  // IsProduction compares exactly, so a capitalised value is not production.
  EXPECT_TRUE(LoadFrom({{"ORVENTA_ENV", "production"}}).IsProduction());
  EXPECT_FALSE(LoadFrom({{"ORVENTA_ENV", "Production"}}).IsProduction());
  EXPECT_FALSE(LoadFrom({}).IsProduction());
}

TEST(ConfigGetEnv, ProcessEnvironment) {
  // HOME or PATH is set in any test environment; the long name is not.
  EXPECT_FALSE(getEnv("PATH", "fallback").empty());
  // PATH is set, so the real value and not the fallback must come back.
  EXPECT_NE(getEnv("PATH", "fallback"), "fallback");
  // A name no environment sets exercises the unset path of both functions.
  EXPECT_EQ(getEnv("ORVENTA_TEST_SURELY_UNSET_VARIABLE_1f3a", "fallback"), "fallback");
  EXPECT_EQ(LookupProcessEnv("ORVENTA_TEST_SURELY_UNSET_VARIABLE_1f3a"), std::nullopt);
}

}  // namespace
}  // namespace orventa::config
