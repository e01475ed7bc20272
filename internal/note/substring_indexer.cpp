#include "internal/note/substring_indexer.h"

#include <algorithm>

#include "internal/common/log.h"

namespace orventa::note {

void SubstringIndexer::Start() {
  std::lock_guard lock(mu_);
  if (thread_.joinable() || stop_) return;
  thread_ = std::thread([this] { run(); });
}

void SubstringIndexer::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void SubstringIndexer::Notify() {
  {
    std::lock_guard lock(mu_);
    if (notified_) return;
    notified_ = true;
  }
  cv_.notify_all();
}

bool SubstringIndexer::pause(std::chrono::steady_clock::duration d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stop_; });
}

void SubstringIndexer::run() {
  using Clock = std::chrono::steady_clock;
  std::int64_t batch = 16;
  bool filling = true;  // until the fill reports that it is complete
  bool more = false;    // the last batch left work
  for (;;) {
    if (!more) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return stop_ || notified_ || filling; });
        if (stop_) return;
      }
      // Writers that come in a burst share one batch, and go first.
      if (!pause(kGather)) return;
      const auto waiting = Clock::now();
      while (Clock::now() - repo_.LastWriteAt() < kWritersQuiet && Clock::now() - waiting < kMaxDefer) {
        // Their files are flushed meanwhile: that work is small, and the
        // records go with the next group's own commit.
        repo_.FlushWrites();
        if (!pause(kWritersQuiet)) return;
      }
    }
    {
      std::lock_guard lock(mu_);
      notified_ = false;
    }
    // The writers' files, then changes (their batch clears the writes'
    // records): they are few and recent. Then a step of the fill.
    repo_.FlushWrites();
    const auto began = Clock::now();
    more = false;
    std::string failed;
    if (auto indexed = repo_.IndexPendingSubstrings(batch); !indexed) {
      failed = indexed.error().message();
    } else if (*indexed == batch) {
      more = true;
    } else if (filling) {
      if (auto filled = repo_.FillSubstringIndex(batch); !filled) {
        failed = filled.error().message();
      } else {
        more = filling = *filled;
      }
    }
    const auto took = Clock::now() - began;
    const bool writersBusy = Clock::now() - repo_.LastWriteAt() < kWritersQuiet;
    const Clock::duration target = writersBusy ? Clock::duration(kBusyBatchTime) : Clock::duration(kBatchTime);
    if (took < target / 2) {
      batch = std::min(batch * 2, kMaxBatch);
    } else if (took > target * 2) {
      batch = std::max<std::int64_t>(batch / 2, 1);
    }
    if (!failed.empty()) {
      log::Printf("substring index: {}", failed);
      if (!pause(kRetryPause)) return;
      more = true;  // try again
    } else if (more) {
      const Clock::duration rest = writersBusy ? took * kBusyPauseFactor : took / 2;
      if (!pause(std::max<Clock::duration>(rest, std::chrono::milliseconds(1)))) return;
    }
  }
}

}  // namespace orventa::note
