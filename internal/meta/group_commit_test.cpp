#include "internal/meta/group_commit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/meta/testutil_test.h"

namespace orventa::meta {
namespace {

using testing::MustExec;
using testing::MustInt;
using testing::MustOpen;
using testing::TempDir;

class GroupCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = MustOpen(dir_.file("g.db"));
    ASSERT_NE(db_, nullptr);
    MustExec(*db_, "CREATE TABLE t (v TEXT NOT NULL UNIQUE)");
  }
  GroupCommit::Member insert(const std::string& v, std::string key = "k") {
    GroupCommit::Member m;
    m.apply = [v](Conn& c) -> Status {
      if (auto r = c.Exec("INSERT INTO t (v) VALUES (?1)", {Arg(v)}); !r) return Fail(r.error());
      return Ok();
    };
    m.key = std::move(key);
    return m;
  }
  // Hooks that count the groups begun.
  static GroupCommit::Hooks countingGroups(std::atomic<int>& groups) {
    GroupCommit::Hooks hooks;
    hooks.beforeBegin = [&groups](const std::vector<std::string>&) -> Status {
      groups.fetch_add(1);
      return Ok();
    };
    return hooks;
  }
  TempDir dir_;
  std::unique_ptr<DB> db_;
};

// Writers that wait while a group runs share the next commit, and every
// one of them gets its own result.
TEST_F(GroupCommitTest, WaitingWritersShareOneCommit) {
  constexpr int kWriters = 8;
  std::atomic<int> arrived{0};
  std::atomic<int> groups{0};
  GroupCommit::Hooks hooks;
  hooks.beforeBegin = [&](const std::vector<std::string>&) -> Status {
    // The first group waits until everyone else is on the way.
    if (groups.fetch_add(1) == 0) {
      while (arrived.load() < kWriters) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return Ok();
  };
  GroupCommit group(*db_, hooks);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      arrived.fetch_add(1);
      if (group.Run(insert("v" + std::to_string(i)))) ok.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kWriters);
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), kWriters);
  EXPECT_LT(groups.load(), kWriters);
}

// A writer that announced itself is waited for by a group that starts
// before it arrives, so both share one commit; an announcement withdrawn
// without a write ends the wait. (The wait here is long enough that only
// a lost wake-up would let it run out.)
TEST_F(GroupCommitTest, AnnouncedWritersJoinTheStartingGroup) {
  constexpr auto kWait = std::chrono::seconds(60);
  std::atomic<int> groups{0};
  GroupCommit group(*db_, countingGroups(groups), 64, kWait);
  {
    auto late = std::make_unique<GroupCommit::Coming>(group);
    std::atomic<bool> queued{false};
    std::thread second([&] {
      // Arrives while the first writer's group waits for it.
      while (!queued.load()) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      EXPECT_TRUE(group.Run(insert("b"), late.get()).has_value());
    });
    queued.store(true);
    EXPECT_TRUE(group.Run(insert("a")).has_value());
    second.join();
  }
  EXPECT_EQ(groups.load(), 1);
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 2);

  // Withdrawn: the next group is not held up for the whole wait.
  auto withdrawn = std::make_unique<GroupCommit::Coming>(group);
  std::thread leaving([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    withdrawn.reset();
  });
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.Run(insert("c")).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - began, kWait / 2);
  leaving.join();
  EXPECT_EQ(groups.load(), 2);
}

// The statements of the members already there run while the group waits
// for an announced writer, who still joins the same commit.
TEST_F(GroupCommitTest, MembersRunWhileTheGroupWaitsForAnnouncedWriters) {
  constexpr auto kWait = std::chrono::seconds(60);
  std::atomic<int> groups{0};
  GroupCommit group(*db_, countingGroups(groups), 64, kWait);
  auto late = std::make_unique<GroupCommit::Coming>(group);
  std::atomic<bool> firstApplied{false};
  bool appliedBeforeArrival = false;
  std::thread second([&] {
    // Waits for the first member's statements, or gives up after a while.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!firstApplied.load() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    appliedBeforeArrival = firstApplied.load();
    EXPECT_TRUE(group.Run(insert("b"), late.get()).has_value());
  });
  GroupCommit::Member first = insert("a");
  auto inner = first.apply;
  first.apply = [&, inner](Conn& c) -> Status {
    firstApplied.store(true);
    return inner(c);
  };
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(group.Run(std::move(first)).has_value());
  second.join();
  EXPECT_TRUE(appliedBeforeArrival);
  EXPECT_LT(std::chrono::steady_clock::now() - began, kWait / 2);
  EXPECT_EQ(groups.load(), 1);
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 2);
}

// Writers that keep writing share commits instead of taking turns: a
// leader waits a moment for the writers of the last group, who are on their
// way back.
TEST_F(GroupCommitTest, WritersOfTheLastGroupAreWaitedFor) {
  constexpr int kRounds = 20;
  std::atomic<int> groups{0};
  GroupCommit::Hooks hooks;
  hooks.beforeBegin = [&](const std::vector<std::string>&) -> Status {
    groups.fetch_add(1);
    // A group takes a while, as a flush does: the other writer is back
    // before it ends.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    return Ok();
  };
  GroupCommit group(*db_, hooks);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        EXPECT_TRUE(group.Run(insert("w" + std::to_string(t) + "-" + std::to_string(i))).has_value());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 2 * kRounds);
  // Sharing: about one group per round; taking turns: about one and a half.
  EXPECT_LE(groups.load(), kRounds + kRounds / 4);
}

// One group run by hand-picked members: a failing member loses only its
// own statements; committed calls run after the commit, in member order,
// and their error is the member's result; the folder hook sees each key once.
TEST_F(GroupCommitTest, MembersSucceedAndFailOnTheirOwn) {
  std::vector<std::string> seenKeys;
  std::vector<std::string> order;
  std::atomic<bool> release{false};
  std::atomic<int> groups{0};
  GroupCommit::Hooks hooks;
  hooks.beforeBegin = [&](const std::vector<std::string>& keys) -> Status {
    if (groups.fetch_add(1) == 0) {
      while (!release.load()) std::this_thread::yield();
    } else {
      seenKeys = keys;
    }
    return Ok();
  };
  GroupCommit group(*db_, hooks);

  // The first writer holds its group open while the others queue up.
  std::thread first([&] { EXPECT_TRUE(group.Run(insert("first"))); });
  while (groups.load() == 0) std::this_thread::yield();

  struct Case {
    std::string value;
    std::string key;
    bool applyFails;
    bool committedFails;
  };
  const std::vector<Case> cases = {
      {"a", "x", false, false}, {"b", "y", true, false}, {"c", "x", false, true}, {"first", "z", false, false}};
  std::vector<Status> results(cases.size());
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    threads.emplace_back([&, i] {
      const Case& tc = cases[i];
      GroupCommit::Member m = insert(tc.value, tc.key);
      if (tc.applyFails) {
        auto inner = m.apply;
        m.apply = [inner](Conn& c) -> Status {
          if (auto st = inner(c); !st) return st;
          return Fail("refused");
        };
      }
      m.committed = [&, i]() -> Status {
        // The commit is already visible.
        EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t WHERE v = ?1", {Arg(cases[i].value)}), 1);
        order.push_back(cases[i].value);
        if (cases[i].committedFails) return Fail("rename failed");
        return Ok();
      };
      results[i] = group.Run(std::move(m));
    });
  }
  // Everyone queued: let the first group finish so the rest forms one group.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  release.store(true);
  first.join();
  for (auto& t : threads) t.join();

  EXPECT_TRUE(results[0]);
  ASSERT_FALSE(results[1]);
  EXPECT_EQ(results[1].error().message(), "refused");
  ASSERT_FALSE(results[2]);
  EXPECT_EQ(results[2].error().message(), "rename failed");
  ASSERT_FALSE(results[3]);  // the unique value of the first group
  EXPECT_TRUE(IsUniqueConstraint(results[3].error()));
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 3);  // first, a, c
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t WHERE v = 'b'"), 0);
  // Committed calls only for members whose statements were committed.
  for (const std::string& v : order) EXPECT_TRUE(v == "a" || v == "c") << v;
  EXPECT_EQ(order.size(), 2u);
  if (groups.load() == 2) {
    std::sort(seenKeys.begin(), seenKeys.end());
    EXPECT_EQ(seenKeys, (std::vector<std::string>{"x", "y", "z"}));
  }
}

// A failure before the transaction fails every member of the group and
// writes nothing; the next group is unaffected.
TEST_F(GroupCommitTest, FailureBeforeTheTransactionFailsTheGroup) {
  bool fail = true;
  int idle = 0;
  GroupCommit::Hooks hooks;
  hooks.beforeBegin = [&](const std::vector<std::string>&) -> Status {
    if (fail) return Fail("sync failed");
    return Ok();
  };
  hooks.idle = [&] { ++idle; };
  GroupCommit group(*db_, hooks);
  auto st = group.Run(insert("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "sync failed");
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 0);
  fail = false;
  EXPECT_TRUE(group.Run(insert("x")));
  EXPECT_EQ(MustInt(*db_, "SELECT count(*) FROM t"), 1);
  EXPECT_EQ(idle, 2);
}

}  // namespace
}  // namespace orventa::meta
