// Keeps the substring index up to date on a thread of its own, off the
// request path (and flushes the note writes' files there, see
// Repository::FlushWrites): the notes written since their index row was last built
// (gathered for a moment after a writer reports them, then in batches),
// and, once after the index is created over existing notes, the fill of
// those notes, newest first. Indexing gives way to writers: while notes
// are being written it waits (for at most kMaxDefer), since the index
// costs more than the rest of a write and on a small machine would halve
// the rate of a burst of writes; it then runs in larger, cheaper batches.
// Each batch is one transaction of about kBatchTime, followed by a pause
// half as long so writers get the connection in between; while writers
// are still at work, batches of about kBusyBatchTime each followed by a
// pause kBusyPauseFactor times as long, so a batch holds a waiting
// writer up only briefly and writers keep most of the connection. All
// progress is kept in the database with each batch, so a restart resumes
// where the last run ended. Substring search
// stays correct meanwhile (see Repository::SearchSubstring).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "internal/note/repository.h"

namespace orventa::note {

class SubstringIndexer {
 public:
  explicit SubstringIndexer(Repository& repo) : repo_(repo) {}
  ~SubstringIndexer() { Stop(); }
  SubstringIndexer(const SubstringIndexer&) = delete;
  SubstringIndexer& operator=(const SubstringIndexer&) = delete;

  // Starts the thread.
  void Start();
  // Ends the thread after its current batch. Must be called before the
  // database is closed.
  void Stop();
  // A writer left notes to index.
  void Notify();

  static constexpr std::chrono::milliseconds kBatchTime{25};
  static constexpr std::chrono::milliseconds kBusyBatchTime{8};
  static constexpr int kBusyPauseFactor = 3;
  static constexpr std::int64_t kMaxBatch = 512;
  // How long reported work is gathered before a batch starts.
  static constexpr std::chrono::milliseconds kGather{30};
  // Indexing starts once no note was written for kWritersQuiet, or once
  // the work has waited kMaxDefer (then it shares the machine with the
  // writers until it has caught up).
  static constexpr std::chrono::milliseconds kWritersQuiet{50};
  static constexpr std::chrono::seconds kMaxDefer{3};
  // After a failed batch (a full disk, say) the next try waits this long.
  static constexpr std::chrono::seconds kRetryPause{5};

 private:
  void run();
  // Waits up to d; false when stopped.
  bool pause(std::chrono::steady_clock::duration d);

  Repository& repo_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool notified_ = true;  // work may be left from the last run
  std::thread thread_;
};

}  // namespace orventa::note
