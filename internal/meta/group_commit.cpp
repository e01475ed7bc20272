#include "internal/meta/group_commit.h"

#include <algorithm>
#include <utility>

namespace orventa::meta {

GroupCommit::GroupCommit(DB& db, Hooks hooks, std::size_t maxMembers, std::chrono::steady_clock::duration arrivalWait)
    : db_(db), hooks_(std::move(hooks)), maxMembers_(std::max<std::size_t>(1, maxMembers)), arrivalWait_(arrivalWait) {}

GroupCommit::Coming::Coming(GroupCommit& group) : group_(&group) {
  std::lock_guard lock(group.mu_);
  ++group.coming_;
}

void GroupCommit::Coming::withdraw() {
  if (group_ == nullptr) return;
  std::lock_guard lock(group_->mu_);
  --group_->coming_;
  group_->arrivals_.notify_one();
  group_ = nullptr;
}

Status GroupCommit::Run(Member member, Coming* coming) {
  Slot slot{std::move(member)};
  std::unique_lock lock(mu_);
  queue_.push_back(&slot);
  if (coming != nullptr && coming->group_ == this) {
    --coming_;
    coming->group_ = nullptr;
  }
  // A leader may be waiting for this writer.
  arrivals_.notify_one();
  // Each writer sleeps on its own condition until its group is done or it
  // is the first in line when the lead is free: one wake-up per writer, not
  // one per arrival and group.
  while (!slot.done) {
    if (leading_) {
      slot.wake.wait(lock);
      continue;
    }
    // Lead one group: everyone waiting now, this writer included, and the
    // announced and returning writers that arrive while it runs.
    leading_ = true;
    const auto began = std::chrono::steady_clock::now();
    std::vector<Slot*> group;
    takeQueued(group);
    lock.unlock();
    runGroup(group, lock, began);
    lock.lock();
    // The members have their results (each slot lives until its writer
    // has seen done under the lock); the first writer waiting takes the
    // lead for the next group.
    for (Slot* s : group) {
      s->done = true;
      if (s != &slot) s->wake.notify_one();
    }
    noteWriters(group);
    leading_ = false;
    const bool idle = queue_.empty();
    if (!idle) queue_.front()->wake.notify_one();
    if (idle && hooks_.idle) {
      // Alongside the next group, if one comes; this writer answers after it.
      lock.unlock();
      hooks_.idle();
      lock.lock();
    }
  }
  return slot.result;
}

void GroupCommit::takeQueued(std::vector<Slot*>& group) {
  while (!queue_.empty() && group.size() < maxMembers_) {
    group.push_back(queue_.front());
    queue_.pop_front();
  }
}

std::size_t GroupCommit::waitForArrivals(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point began,
                                         std::vector<Slot*>& group) {
  using Clock = std::chrono::steady_clock;
  const auto comingDeadline = began + arrivalWait_;
  const auto returnDeadline = began + kReturnWait;
  auto queuedOrInGroup = [&](std::thread::id writer) {
    return std::any_of(queue_.begin(), queue_.end(), [&](const Slot* s) { return s->writer == writer; }) ||
           std::any_of(group.begin(), group.end(), [&](const Slot* s) { return s->writer == writer; });
  };
  // Writers of the last groups that have not lined up again.
  auto returning = [&] {
    return std::any_of(recent_.begin(), recent_.end(), [&](const Recent& r) {
      return began - r.seen < kReturnWindow && !queuedOrInGroup(r.writer);
    });
  };
  const std::size_t before = group.size();
  while (group.size() < maxMembers_) {
    if (!queue_.empty()) {
      takeQueued(group);
      break;
    }
    const auto now = Clock::now();
    const bool forComing = coming_ > 0 && now < comingDeadline;
    if (!forComing && !(now < returnDeadline && returning())) break;
    arrivals_.wait_until(lock, forComing ? comingDeadline : returnDeadline);
  }
  return group.size() - before;
}

void GroupCommit::noteWriters(const std::vector<Slot*>& group) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(recent_, [&](const Recent& r) { return now - r.seen >= kReturnWindow; });
  for (const Slot* s : group) {
    auto it = std::find_if(recent_.begin(), recent_.end(), [&](const Recent& r) { return r.writer == s->writer; });
    if (it != recent_.end()) {
      it->seen = now;
    } else if (recent_.size() < 2 * maxMembers_) {
      recent_.push_back({s->writer, now});
    }
  }
}

void GroupCommit::runGroup(std::vector<Slot*>& group, std::unique_lock<std::mutex>& lock,
                           std::chrono::steady_clock::time_point began) {
  // The distinct keys of group[from..] not seen before go to beforeBegin;
  // its error fails those members, which then run no statement.
  std::vector<std::string> seenKeys;
  auto prepare = [&](std::size_t from) -> Status {
    if (!hooks_.beforeBegin) return Ok();
    std::vector<std::string> keys;
    for (std::size_t i = from; i < group.size(); ++i) {
      const std::string& k = group[i]->member.key;
      if (std::find(seenKeys.begin(), seenKeys.end(), k) != seenKeys.end()) continue;
      seenKeys.push_back(k);
      keys.push_back(k);
    }
    if (keys.empty()) return Ok();
    Status st = hooks_.beforeBegin(keys);
    if (!st) {
      for (std::size_t i = from; i < group.size(); ++i) {
        group[i]->result = st;
        group[i]->refused = true;
      }
    }
    return st;
  };
  if (Status st = prepare(0); !st) return;

  // Runs fn in a savepoint: its failure rolls back to it. A failure to roll
  // back (the transaction itself is gone) fails the whole group.
  auto inSavepoint = [](Conn& conn, const std::function<Status(Conn&)>& fn, Status& result) -> Status {
    if (auto r = conn.Exec("SAVEPOINT group_member"); !r) return Fail(r.error());
    result = fn(conn);
    if (!result) {
      if (auto r = conn.Exec("ROLLBACK TO group_member"); !r) return Fail(r.error());
    }
    if (auto r = conn.Exec("RELEASE group_member"); !r) return Fail(r.error());
    return Ok();
  };
  // Taken before the connection, as every other holder of both does.
  std::unique_lock<std::shared_mutex> exclusive;
  if (hooks_.exclusive != nullptr) exclusive = std::unique_lock(*hooks_.exclusive);
  Status committed = db_.Transaction([&](Conn& conn) -> Status {
    if (hooks_.first) {
      Status ignored = Ok();
      if (auto st = inSavepoint(conn, hooks_.first, ignored); !st) return st;
    }
    // The members run first without a savepoint each: opening or releasing
    // one makes every full-text table written so far in the transaction
    // write out what it holds, an index segment per member where one per
    // group does. Only when a member fails are the ones before it run again,
    // each in a savepoint of its own, without the one that failed (its
    // result stays); the ones after it get a savepoint each too.
    if (auto r = conn.Exec("SAVEPOINT group_members"); !r) return Fail(r.error());
    bool split = false;
    std::size_t applied = 0;
    auto applyNew = [&]() -> Status {
      for (; applied < group.size(); ++applied) {
        Slot* s = group[applied];
        if (s->refused) continue;
        if (split) {
          if (auto st = inSavepoint(conn, s->member.apply, s->result); !st) return st;
          continue;
        }
        s->result = s->member.apply(conn);
        if (s->result) continue;
        split = true;
        if (auto r = conn.Exec("ROLLBACK TO group_members"); !r) return Fail(r.error());
        for (std::size_t i = 0; i < applied; ++i) {
          Slot* done = group[i];
          if (done->refused) continue;
          if (auto st = inSavepoint(conn, done->member.apply, done->result); !st) return st;
        }
      }
      return Ok();
    };
    // Writers that arrive meanwhile join this group: their statements run
    // while the others are still on their way, not after everyone is in.
    for (;;) {
      if (auto st = applyNew(); !st) return st;
      lock.lock();
      const std::size_t from = group.size();
      const std::size_t joined = waitForArrivals(lock, began, group);
      lock.unlock();
      if (joined == 0) break;
      (void)prepare(from);
    }
    if (auto r = conn.Exec("RELEASE group_members"); !r) return Fail(r.error());
    return Ok();
  });
  for (Slot* s : group) {
    if (!s->result) continue;
    if (!committed) {
      s->result = committed;
      continue;
    }
    if (s->member.committed) s->result = s->member.committed();
  }
}

}  // namespace orventa::meta
