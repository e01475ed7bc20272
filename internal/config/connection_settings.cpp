/*
 * Reads the connection limits from ORVENTA_* variables on top of ConnectionSettings' defaults, and
 * derives the caps that depend on other numbers. Each value is trimmed of spaces and tabs and left
 * alone when empty; otherwise it is parsed as a duration or a count.
 */
#include "internal/config/connection_settings.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

namespace orventa::config {
namespace {

Result<std::uint64_t> ParseCount(std::string_view text) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts a prefix, so the end check refuses trailing text such as "4x". A sign or an
  // empty string fails, and a number past uint64 fails as out of range.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return Fail("not a whole number");
  return v;
}

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

Status ReadDuration(const LookupFunc& lookup, std::string_view name, std::chrono::milliseconds& out) {
  std::string v = Trim(getEnv(lookup, name, ""));
  if (v.empty()) return Ok();
  Result<std::chrono::milliseconds> d = ParseDuration(v);
  if (!d) return Fail(std::string(name) + ": " + d.error().message());
  out = *d;
  return Ok();
}

Status ReadCount(const LookupFunc& lookup, std::string_view name, std::size_t& out, bool zero_ok) {
  std::string v = Trim(getEnv(lookup, name, ""));
  if (v.empty()) return Ok();
  Result<std::uint64_t> n = ParseCount(v);
  // Counts above 2^30 are refused, as is 0 where zero_ok is false. MaxConnections alone may be 0,
  // which means the cap is derived.
  if (!n || (*n == 0 && !zero_ok) || *n > (1u << 30)) {
    return Fail(std::string(name) + ": invalid count \"" + v + "\"");
  }
  out = static_cast<std::size_t>(*n);
  return Ok();
}

}  // namespace

Result<std::chrono::milliseconds> ParseDuration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  const std::string_view unit = text.substr(digits);
  Result<std::uint64_t> n = ParseCount(text.substr(0, digits));
  std::uint64_t ms_per_unit = 0;
  if (unit.empty() || unit == "s") {
    ms_per_unit = 1000;
  } else if (unit == "ms") {
    ms_per_unit = 1;
  } else if (unit == "m") {
    ms_per_unit = 60 * 1000;
  } else if (unit == "h") {
    ms_per_unit = 3600 * 1000;
  }
  // A year at most: the values end up in poll(2) and timer arithmetic.
  constexpr std::uint64_t kMax = 366ull * 24 * 3600 * 1000;
  // The bound is checked as n > kMax / unit so the product below cannot overflow; for hours that
  // allows at most 8784h. An unknown unit leaves ms_per_unit at 0 and fails.
  if (!n || ms_per_unit == 0 || *n == 0 || *n > kMax / ms_per_unit) {
    return Fail("invalid duration \"" + std::string(text) + "\" (examples: 30s, 1500ms, 2m)");
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*n * ms_per_unit));
}

Result<ConnectionSettings> LoadConnectionSettings(const LookupFunc& lookup) {
  ConnectionSettings s;
  // Every variable is read before any status is checked, so valid settings are already stored in s
  // when a later one fails. Only the first failure in this order is returned.
  for (Status st : {ReadDuration(lookup, "ORVENTA_HEADER_TIMEOUT", s.HeaderTimeout),
                    ReadDuration(lookup, "ORVENTA_IDLE_TIMEOUT", s.IdleTimeout),
                    ReadDuration(lookup, "ORVENTA_BODY_TIMEOUT", s.BodyTimeout),
                    ReadDuration(lookup, "ORVENTA_WRITE_TIMEOUT", s.WriteTimeout),
                    ReadCount(lookup, "ORVENTA_MAX_CONNECTIONS", s.MaxConnections, /*zero_ok=*/true),
                    ReadCount(lookup, "ORVENTA_MAX_WORKERS", s.MaxWorkers, /*zero_ok=*/false),
                    ReadCount(lookup, "ORVENTA_MAX_REQUESTS_PER_ADDRESS", s.MaxRequestsPerAddress,
                              /*zero_ok=*/false)}) {
    if (!st) return std::unexpected(st.error());
  }
  return s;
}

Result<ConnectionSettings> LoadConnectionSettings() { return LoadConnectionSettings(LookupFunc(LookupProcessEnv)); }

std::size_t RequestsPerAddress(const ConnectionSettings& s) {
  if (s.MaxRequestsPerAddress != 0) return s.MaxRequestsPerAddress;
  // The default of 128 workers gives 64; a single worker gives 1, never 0.
  return std::max<std::size_t>(1, s.MaxWorkers / 2);
}

std::size_t DefaultMaxConnections(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t kReserve = 1000;
  // 20000 descriptors leave 19000. At exactly 2000 both rules give 1000. 1024 gives 512, and 10
  // gives 5, which is raised to the floor of 16.
  std::uint64_t cap = descriptor_limit >= 2 * kReserve ? descriptor_limit - kReserve : descriptor_limit / 2;
  cap = std::clamp<std::uint64_t>(cap, 16, 1u << 20);
  return static_cast<std::size_t>(cap);
}

}  // namespace orventa::config
