// Time limits and bounds of the HTTP server's connections, read from
// ORVENTA_* environment variables at start-up beside Config.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/common/error.h"
#include "internal/config/config.h"

namespace orventa::config {

struct ConnectionSettings {
  // ORVENTA_HEADER_TIMEOUT: the whole request head must arrive within it.
  std::chrono::milliseconds HeaderTimeout{std::chrono::seconds(30)};
  // ORVENTA_IDLE_TIMEOUT: a kept-alive connection may wait this long for
  // its next request.
  std::chrono::milliseconds IdleTimeout{std::chrono::minutes(2)};
  // ORVENTA_BODY_TIMEOUT: longest pause within a request body.
  std::chrono::milliseconds BodyTimeout{std::chrono::minutes(2)};
  // ORVENTA_WRITE_TIMEOUT: longest time a client may take no answer bytes.
  std::chrono::milliseconds WriteTimeout{std::chrono::minutes(2)};
  // ORVENTA_MAX_CONNECTIONS: 0 derives the cap from the descriptor limit.
  std::size_t MaxConnections = 0;
  // ORVENTA_MAX_WORKERS: threads running requests at most.
  std::size_t MaxWorkers = 128;
  // ORVENTA_MAX_REQUESTS_PER_ADDRESS: requests of one client address
  // running or queued at most; 0 (unset) is half the workers, so one
  // client never holds the whole pool.
  std::size_t MaxRequestsPerAddress = 0;
};

// Durations are a number with the unit ms, s, m or h ("30s", "1500ms",
// "2m"); a bare number counts seconds. Zero is refused.
Result<std::chrono::milliseconds> ParseDuration(std::string_view text);

// Unset or empty variables keep the defaults; a malformed value fails with
// a message naming the variable.
Result<ConnectionSettings> LoadConnectionSettings(const LookupFunc& lookup);
Result<ConnectionSettings> LoadConnectionSettings();

// The per-address cap in force: the setting, or half the workers.
std::size_t RequestsPerAddress(const ConnectionSettings& s);

// The connection cap for a descriptor limit: a thousand descriptors are
// left for files, the database and child processes; under a small limit
// half of it.
std::size_t DefaultMaxConnections(std::uint64_t descriptor_limit);

}  // namespace orventa::config
