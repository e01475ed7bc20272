// Group commit on the one connection: writers that arrive while a commit is
// being made wait for it and then share the next one. The group's members
// run one after the other inside one BEGIN IMMEDIATE ... COMMIT; a member's
// failure undoes only its own statements (the others run again, each in a
// savepoint of its own), and the whole group costs one flush of the journal. Durability is that of
// every commit (synchronous FULL): no member hears of success before the
// group's commit is on stable storage.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/common/error.h"
#include "internal/meta/db.h"

namespace orventa::meta {

class GroupCommit {
 public:
  // One writer's part of a group.
  struct Member {
    // Runs inside the group's transaction; an error undoes this member's
    // statements only and becomes its result. Runs a second time when
    // another member of the group failed after it: its effects must be its
    // statements and what it records for committed, both redone alike.
    std::function<Status(Conn&)> apply;
    // Runs once the group's commit is durable, for each member whose apply
    // succeeded, in the order of the members, before the next group starts.
    // The connection is free again. Its error becomes the member's result.
    std::function<Status()> committed;
    // Handed to Hooks::beforeBegin (the note store: the folder of the
    // member's staged file).
    std::string key;
  };

  struct Hooks {
    // Before a group's transaction, with the distinct keys of its members,
    // and again before the statements of members that join the running
    // group with keys not seen yet: what has to be durable before the
    // commit. An error fails the members it was called for. The later
    // calls come with the transaction open: the hook must not use the
    // connection.
    std::function<Status(const std::vector<std::string>& keys)> beforeBegin;
    // First statements of each group's transaction, in a savepoint of their
    // own; an error only undoes them.
    std::function<Status(Conn&)> first;
    // Held exclusively from before each group's transaction until its last
    // committed call has returned.
    std::shared_mutex* exclusive = nullptr;
    // After a group when no writer waited, on the thread that led it,
    // before that writer gets its result; the next group may run meanwhile,
    // and so may other idle calls.
    std::function<void()> idle;
  };

  // A writer on its way to Run (staging its data, say). A group's leader
  // waits up to kArrivalWait (from the group's start) for announced
  // writers before it commits, since a commit costs far more than waiting
  // for a member that is almost there; the statements of the members
  // already there run meanwhile.
  // Leaving without Run withdraws the announcement.
  class Coming {
   public:
    explicit Coming(GroupCommit& group);
    ~Coming() { withdraw(); }
    Coming(const Coming&) = delete;
    Coming& operator=(const Coming&) = delete;

   private:
    friend class GroupCommit;
    void withdraw();
    GroupCommit* group_;
  };
  static constexpr std::chrono::milliseconds kArrivalWait{4};
  // A leader also waits up to kReturnWait for the writers of the groups
  // that ended within kReturnWindow and have not lined up again: under a
  // steady load they are on their way back, and twice the members share a
  // commit instead of two groups taking turns. A lone writer, being its
  // own last group, never waits.
  static constexpr std::chrono::microseconds kReturnWait{1000};
  static constexpr std::chrono::milliseconds kReturnWindow{20};

  // maxMembers bounds a group (and so the time one transaction holds the
  // connection); later writers go into the next group. arrivalWait: see
  // Coming.
  GroupCommit(DB& db, Hooks hooks, std::size_t maxMembers = 64,
              std::chrono::steady_clock::duration arrivalWait = kArrivalWait);
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Adds the member to the next group and waits for its result. Must not be
  // called while this thread holds the connection. coming, when given, is
  // this writer's announcement, which ends here.
  Status Run(Member member, Coming* coming = nullptr);

 private:
  struct Slot {
    Member member;
    Status result = Ok();
    bool done = false;
    bool refused = false;  // beforeBegin failed for it: no statement ran
    std::condition_variable wake;
    std::thread::id writer = std::this_thread::get_id();
  };
  // A writer that last took part in a group at seen.
  struct Recent {
    std::thread::id writer;
    std::chrono::steady_clock::time_point seen;
  };
  // Moves queued writers into the group, up to maxMembers_ (mu_ held).
  void takeQueued(std::vector<Slot*>& group);
  // The leader's wait, from a group's start at began, for announced and
  // returning writers; moves those queued by then into the group and
  // returns how many (0: the group is complete). mu_ held.
  std::size_t waitForArrivals(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point began,
                              std::vector<Slot*>& group);
  // Records the group's writers as recent (mu_ held).
  void noteWriters(const std::vector<Slot*>& group);
  // Runs a group; writers arriving meanwhile join it (lock, unlocked on
  // entry and return, guards the queue).
  void runGroup(std::vector<Slot*>& group, std::unique_lock<std::mutex>& lock,
                std::chrono::steady_clock::time_point began);

  DB& db_;
  Hooks hooks_;
  std::size_t maxMembers_;
  std::chrono::steady_clock::duration arrivalWait_;
  std::mutex mu_;
  std::condition_variable arrivals_;  // a leader waiting for announced writers
  std::deque<Slot*> queue_;
  bool leading_ = false;  // a thread is running a group
  std::size_t coming_ = 0;  // announced writers not yet queued
  std::vector<Recent> recent_;  // at most 2 * maxMembers_
};

}  // namespace orventa::meta
