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
  {
    std::lock_guard lock(group_->mu_);
    --group_->coming_;
  }
  group_->cv_.notify_all();
  group_ = nullptr;
}

Status GroupCommit::Run(Member member, Coming* coming) {
  Slot slot{std::move(member), Ok(), false};
  std::unique_lock lock(mu_);
  queue_.push_back(&slot);
  if (coming != nullptr && coming->group_ == this) {
    --coming_;
    coming->group_ = nullptr;
    // A leader may be waiting for this writer.
    cv_.notify_all();
  }
  while (!slot.done) {
    if (leading_) {
      cv_.wait(lock);
      continue;
    }
    // Lead one group: everyone waiting now and the announced writers that
    // arrive soon, this writer included.
    leading_ = true;
    const auto deadline = std::chrono::steady_clock::now() + arrivalWait_;
    while (coming_ > 0 && queue_.size() < maxMembers_ &&
           cv_.wait_until(lock, deadline) != std::cv_status::timeout) {
    }
    std::vector<Slot*> group;
    while (!queue_.empty() && group.size() < maxMembers_) {
      group.push_back(queue_.front());
      queue_.pop_front();
    }
    lock.unlock();
    runGroup(group);
    lock.lock();
    for (Slot* s : group) s->done = true;
    const bool idle = queue_.empty();
    // The members have their results; a waiting writer takes the lead for
    // the next group.
    leading_ = false;
    cv_.notify_all();
    if (idle && hooks_.idle) {
      // Alongside the next group, if one comes; this writer answers after it.
      lock.unlock();
      hooks_.idle();
      lock.lock();
    }
  }
  return slot.result;
}

void GroupCommit::runGroup(const std::vector<Slot*>& group) {
  if (hooks_.beforeBegin) {
    std::vector<std::string> keys;
    for (const Slot* s : group) {
      if (std::find(keys.begin(), keys.end(), s->member.key) == keys.end()) keys.push_back(s->member.key);
    }
    if (Status st = hooks_.beforeBegin(keys); !st) {
      for (Slot* s : group) s->result = st;
      return;
    }
  }

  std::unique_lock<std::shared_mutex> exclusive;
  if (hooks_.exclusive != nullptr) exclusive = std::unique_lock(*hooks_.exclusive);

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
  Status committed = db_.Transaction([&](Conn& conn) -> Status {
    if (hooks_.first) {
      Status ignored = Ok();
      if (auto st = inSavepoint(conn, hooks_.first, ignored); !st) return st;
    }
    for (Slot* s : group) {
      if (auto st = inSavepoint(conn, s->member.apply, s->result); !st) return st;
    }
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
