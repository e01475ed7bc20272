// The router's access log. Lines may be written in batches: on a busy
// server one write then carries many lines, and a line still waits at most
// a set delay before it is written.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace orventa::http {

class AccessLog {
 public:
  // With a zero delay every line is written (and flushed) at once.
  AccessLog(std::FILE* out, std::chrono::milliseconds delay);
  // Writes the lines still waiting.
  ~AccessLog();
  AccessLog(const AccessLog&) = delete;
  AccessLog& operator=(const AccessLog&) = delete;

  void Add(std::string_view line);
  // Writes the lines waiting now.
  void Flush();

 private:
  // Most bytes waiting; the request that passes it writes them.
  static constexpr std::size_t kMaxWaiting = 64 * 1024;

  void Run();
  // Takes the waiting lines out of mu_'s lock (held by lock) and writes
  // them, in the order they were taken.
  void WriteOut(std::unique_lock<std::mutex>& lock);
  void Write(std::string_view text);

  std::FILE* const out_;
  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string waiting_;
  bool stop_ = false;
  std::mutex write_mu_;  // taken while mu_ is held: batches go out in order
  std::thread flusher_;
};

}  // namespace orventa::http
