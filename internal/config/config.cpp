/*
 * Builds a Config from ORVENTA_* variables read through a LookupFunc, so tests can pass a map
 * instead of the process environment. An unset or empty variable takes its default. Two values are
 * normalised while loading: the registration word is folded and the public URL loses its trailing
 * slashes. Validate is a separate step the caller runs afterwards.
 */
#include "internal/config/config.h"

#include <cstdlib>

#include "internal/common/path.h"

namespace orventa::config {
namespace {

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality against an ASCII word. Under Unicode simple case
// folding no non-ASCII character folds onto the letters of the words we
// compare with ("open"), so byte-wise ASCII folding is exact here: bytes of
// multi-byte characters never equal an ASCII letter.
bool equalFoldASCII(std::string_view s, std::string_view word) {
  if (s.size() != word.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (lowerASCII(s[i]) != lowerASCII(word[i])) return false;
  }
  return true;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

Status Config::Validate() const {
  // Compares with the placeholder only. An empty ORVENTA_JWT_SECRET has already become the
  // placeholder in getEnv, so it fails too, while any other value, however short, passes.
  if (IsProduction() && JWTSecret == kDevJWTSecret) return Fail(ErrInsecureJWTSecret);
  return Ok();
}

std::optional<std::string> LookupProcessEnv(std::string_view name) {
  // getenv needs a NUL-terminated name, which a string_view need not be, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string getEnv(const LookupFunc& lookup, std::string_view name, std::string_view def) {
  std::optional<std::string> v = lookup(name);
  // Empty counts as unset, so a variable exported as VAR= still takes def.
  if (!v || v->empty()) return std::string(def);
  return std::move(*v);
}

std::string getEnv(std::string_view name, std::string_view def) {
  return getEnv(LookupFunc(LookupProcessEnv), name, def);
}

Config Load(const LookupFunc& lookup) {
  Config cfg;
  cfg.DataDir = getEnv(lookup, "ORVENTA_DATA_DIR", "./data");
  // Read after DataDir so the default follows a configured data folder, e.g. /srv/orventa/ gives
  // /srv/orventa/orventa.db.
  cfg.DBPath = getEnv(lookup, "ORVENTA_DB_PATH", path::Join(cfg.DataDir, "orventa.db"));
  cfg.Env = getEnv(lookup, "ORVENTA_ENV", "development");
  cfg.Port = getEnv(lookup, "ORVENTA_PORT", "8080");
  cfg.JWTSecret = getEnv(lookup, "ORVENTA_JWT_SECRET", kDevJWTSecret);
  // Unset or empty gives "open", which opens registration; any other value, such as "invite",
  // closes it.
  cfg.RegistrationOpen = equalFoldASCII(getEnv(lookup, "ORVENTA_REGISTRATION_MODE", "open"), "open");
  cfg.PublicURL = trimTrailingSlashes(getEnv(lookup, "ORVENTA_PUBLIC_URL", kDefaultPublicURL));
  cfg.SMTPHost = getEnv(lookup, "ORVENTA_SMTP_HOST", "");
  cfg.SMTPPort = getEnv(lookup, "ORVENTA_SMTP_PORT", "587");
  cfg.SMTPUsername = getEnv(lookup, "ORVENTA_SMTP_USERNAME", "");
  cfg.SMTPPassword = getEnv(lookup, "ORVENTA_SMTP_PASSWORD", "");
  cfg.SMTPFrom = getEnv(lookup, "ORVENTA_SMTP_FROM", "");
  return cfg;
}

Config Load() { return Load(LookupFunc(LookupProcessEnv)); }

}  // namespace orventa::config
