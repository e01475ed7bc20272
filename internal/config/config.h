// Server settings, read once from ORVENTA_* environment variables and then
// shared read-only by every thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/common/error.h"

namespace orventa::config {

// The public address when none is configured: links built for another
// machine then take the address the request came to instead.
inline constexpr std::string_view kDefaultPublicURL = "http://localhost:8080";

// The development placeholder of the token secret; refused in production.
inline constexpr std::string_view kDevJWTSecret = "replace-this-dev-secret";

inline const Error ErrInsecureJWTSecret("ORVENTA_JWT_SECRET must be set to a secure value in production");

struct Config {
  std::string Env;            // only "production" has an effect
  std::string Port;           // listened on as ":" + Port
  std::string JWTSecret;      // HMAC key of access tokens and stream tickets
  std::string DataDir;        // notes, files and thumbnails live below it
  std::string DBPath;         // SQLite database file
  bool RegistrationOpen = true;
  std::string PublicURL;      // base of links to the web client, no trailing "/"
  std::string SMTPHost;       // empty: no mail server
  std::string SMTPPort;
  std::string SMTPUsername;   // empty: send without logging in
  std::string SMTPPassword;
  std::string SMTPFrom;       // empty: no mail is sent

  bool IsProduction() const { return Env == "production"; }

  // Fails with ErrInsecureJWTSecret when running in production with the
  // development placeholder secret. Nothing else is checked.
  Status Validate() const;
};

// Reads one variable: its value, or nullopt when unset.
using LookupFunc = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> LookupProcessEnv(std::string_view name);

// The value of name when set and non-empty, def otherwise.
std::string getEnv(const LookupFunc& lookup, std::string_view name, std::string_view def);
std::string getEnv(std::string_view name, std::string_view def);

// Builds the settings from the variables; never fails.
Config Load(const LookupFunc& lookup);
Config Load();

}  // namespace orventa::config
