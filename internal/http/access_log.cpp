/*
 * Batches log lines: with a positive delay a background thread writes what has collected once the
 * first waiting line has aged by the delay. A request that pushes the buffer to its limit writes
 * the batch itself, and the destructor stops the thread and writes the rest. Otherwise each line
 * is written directly.
 */
#include "internal/http/access_log.h"

namespace orventa::http {

AccessLog::AccessLog(std::FILE* out, std::chrono::milliseconds delay) : out_(out), delay_(delay) {
  if (delay_.count() > 0) flusher_ = std::thread([this] { Run(); });
}

AccessLog::~AccessLog() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  Flush();
}

void AccessLog::Add(std::string_view line) {
  if (!flusher_.joinable()) {
    Write(line);
    return;
  }
  std::unique_lock lock(mu_);
  const bool first = waiting_.empty();
  waiting_.append(line);
  if (waiting_.size() >= kMaxWaiting) {
    WriteOut(lock);
    return;
  }
  if (first) cv_.notify_one();
}

void AccessLog::Flush() {
  std::unique_lock lock(mu_);
  if (!waiting_.empty()) WriteOut(lock);
}

void AccessLog::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
    if (stop_) return;  // the destructor writes the rest
    // Lines arriving meanwhile go out with this one.
    cv_.wait_for(lock, delay_, [&] { return stop_; });
    if (!waiting_.empty()) {
      WriteOut(lock);
      lock.lock();
    }
  }
}

void AccessLog::WriteOut(std::unique_lock<std::mutex>& lock) {
  std::string batch;
  batch.swap(waiting_);
  // write_mu_ is taken before mu_ is released, so a batch taken later cannot reach the file ahead
  // of this one.
  std::lock_guard write_lock(write_mu_);
  lock.unlock();
  Write(batch);
}

void AccessLog::Write(std::string_view text) {
  flockfile(out_);
  fwrite_unlocked(text.data(), 1, text.size(), out_);
  fflush_unlocked(out_);
  funlockfile(out_);
}

}  // namespace orventa::http
