/*
 * Unit tests for the per-user lock table and for the Timeout and If header parsers. Each conflict
 * case builds its own davLockSystem, so locks cannot leak between cases. The timeout test advances
 * a static time point read by a captureless lambda, because SetClockForTest takes a plain function
 * pointer.
 */
#include "internal/webdav/locks.h"

#include <gtest/gtest.h>

#include "internal/webdav/if_header.h"

namespace orventa::webdav {
namespace {

davLock proposal(std::string root, bool exclusive = true, bool infinite = true,
                 std::int64_t timeout = kDavInfiniteTimeout) {
  davLock l;
  l.root = std::move(root);
  l.exclusive = exclusive;
  l.infinite = infinite;
  l.timeout = timeout;
  return l;
}

TEST(DavLockSystem, ConflictsFollowScopeAndDepth) {
  struct Case {
    const char* name;
    davLock first;
    davLock second;
    bool conflict;
  };
  // Each row creates first and then expects second to fail or succeed. A depth-0 request on "a"
  // does not reach a lock on "a/b", and a lock on "a/b" does not cover "a", so that row shows no
  // conflict.
  const Case cases[] = {
      {"same path exclusive", proposal("a"), proposal("a"), true},
      {"shared with shared", proposal("a", false), proposal("a", false), false},
      {"shared then exclusive", proposal("a", false), proposal("a"), true},
      {"infinite parent covers child", proposal("a"), proposal("a/b"), true},
      {"depth 0 parent leaves child", proposal("a", true, false), proposal("a/b"), false},
      {"infinite child request covers locked grandchild", proposal("a/b/c"), proposal("a"), true},
      {"depth 0 request over locked child", proposal("a/b"), proposal("a", true, false), false},
      {"siblings", proposal("a"), proposal("ab"), false},
      {"top folder", proposal(""), proposal("x/y"), true},
  };
  for (const Case& c : cases) {
    davLockSystem locks;
    ASSERT_TRUE(locks.Create(1, c.first)) << c.name;
    auto second = locks.Create(1, c.second);
    EXPECT_EQ(!second, c.conflict) << c.name;
    if (!second) {
      EXPECT_TRUE(second.error().Is(ErrDavLocked));
    }
  }
}

TEST(DavLockSystem, UsersNeverSeeEachOthersLocks) {
  davLockSystem locks;
  auto a = locks.Create(1, proposal("report.txt"));
  ASSERT_TRUE(a);
  // User 2's checks and lookups see nothing of user 1's lock, and user 2 may even take an
  // exclusive lock on the same path.
  EXPECT_TRUE(locks.CheckWrite(2, "report.txt", false, true, {}));
  EXPECT_TRUE(locks.Covering(2, "report.txt").empty());
  EXPECT_TRUE(locks.Create(2, proposal("report.txt")));
  EXPECT_TRUE(locks.Covering(2, "report.txt").size() == 1);
  EXPECT_FALSE(locks.Find(2, a->token));
  EXPECT_FALSE(locks.Unlock(2, a->token, "report.txt"));
  EXPECT_FALSE(locks.Refresh(2, a->token, "report.txt", 10));
  EXPECT_TRUE(locks.Find(1, a->token));
}

TEST(DavLockSystem, WritesNeedTheTokensInTheirWay) {
  davLockSystem locks;
  // The depth-0 lock on "dir" guards only dir itself and its member list, not the contents of its
  // members.
  auto dir = locks.Create(1, proposal("dir", true, false));  // depth 0: its member list
  auto file = locks.Create(1, proposal("other/file.txt"));
  ASSERT_TRUE(dir && file);
  const std::set<std::string> none;
  const std::set<std::string> dirToken{dir->token};
  const std::set<std::string> fileToken{file->token};

  // membership=true changes dir's member list, so the dir lock is in the way until its token is
  // given.
  EXPECT_TRUE(locks.CheckWrite(1, "dir/new.txt", false, true, none).error().Is(ErrDavLocked));
  EXPECT_TRUE(locks.CheckWrite(1, "dir/new.txt", false, true, dirToken));
  EXPECT_TRUE(locks.CheckWrite(1, "dir/existing.txt", false, false, none));  // content only
  // A deep change of "other" meets the lock rooted below it at "other/file.txt".
  EXPECT_FALSE(locks.CheckWrite(1, "other", true, true, none));             // deep: locked member
  EXPECT_TRUE(locks.CheckWrite(1, "other", true, true, fileToken));
  EXPECT_FALSE(locks.CheckWrite(1, "other/file.txt", false, false, dirToken));
  EXPECT_TRUE(locks.CheckWrite(1, "other/file.txt", false, false, fileToken));
}

TEST(DavLockSystem, OneSharedTokenSufficesForItsRoot) {
  davLockSystem locks;
  auto s1 = locks.Create(1, proposal("f", false));
  auto s2 = locks.Create(1, proposal("f", false));
  ASSERT_TRUE(s1 && s2);
  // Two shared locks on "f" share one root, so the token of either one is enough.
  EXPECT_FALSE(locks.CheckWrite(1, "f", false, false, {}));
  EXPECT_TRUE(locks.CheckWrite(1, "f", false, false, {s2->token}));
}

TEST(DavLockSystem, TimeoutsExpireAndRefresh) {
  static std::chrono::steady_clock::time_point now{};
  davLockSystem locks;
  locks.SetClockForTest([] { return now; });
  // Timeline: a 60 s lock at t0 is refreshed at t0+50 to 100 s, so it expires at t0+150. It is
  // still live at t0+149 and gone at t0+151, which frees "f" for a new exclusive lock.
  auto l = locks.Create(1, proposal("f", true, true, 60));
  ASSERT_TRUE(l);
  EXPECT_EQ(l->SecondsLeft(now), 60);
  now += std::chrono::seconds(50);
  auto r = locks.Refresh(1, l->token, "f", 100);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->SecondsLeft(now), 100);
  now += std::chrono::seconds(99);
  EXPECT_TRUE(locks.Find(1, l->token));
  now += std::chrono::seconds(2);
  EXPECT_FALSE(locks.Find(1, l->token));
  EXPECT_TRUE(locks.Create(1, proposal("f")));
}

TEST(DavLockSystem, UnlockNeedsACoveredPathAndRemoveBelowClears) {
  davLockSystem locks;
  auto l = locks.Create(1, proposal("a"));
  ASSERT_TRUE(l);
  EXPECT_TRUE(locks.Unlock(1, l->token, "b").error().Is(ErrDavNoSuchLock));
  ASSERT_TRUE(locks.Unlock(1, l->token, "a/inner"));
  ASSERT_TRUE(locks.Create(1, proposal("a/b/c")));
  ASSERT_TRUE(locks.Create(1, proposal("ab")));
  locks.RemoveBelow(1, "a");
  EXPECT_TRUE(locks.Covering(1, "a/b/c").empty());
  EXPECT_EQ(locks.Covering(1, "ab").size(), 1u);
}

TEST(DavLockSystem, TokensAreUniqueUUIDs) {
  const std::string a = newLockToken();
  EXPECT_NE(a, newLockToken());
  // 9 characters of "urn:uuid:" plus the 36-character UUID. Index 23 is UUID position 14, the
  // version digit taken from b[6].
  EXPECT_EQ(a.size(), 9u + 36u);
  EXPECT_TRUE(a.starts_with("urn:uuid:"));
  EXPECT_EQ(a[9 + 14], '4');
}

TEST(ParseDavTimeout, Values) {
  // The second line shows the first entry winning, and the third a malformed entry being skipped.
  // The fourth shows an oversized value clamped to 2^32 - 1.
  EXPECT_EQ(parseDavTimeout("Infinite"), kDavInfiniteTimeout);
  EXPECT_EQ(parseDavTimeout("Second-600"), 600);
  EXPECT_EQ(parseDavTimeout("Infinite, Second-4100000000"), kDavInfiniteTimeout);
  EXPECT_EQ(parseDavTimeout("Second-x, Second-30"), 30);
  EXPECT_EQ(parseDavTimeout("Second-99999999999999999999"), 0xffffffffLL);
  EXPECT_EQ(parseDavTimeout("Minute-3"), std::nullopt);
  EXPECT_EQ(parseDavTimeout(""), std::nullopt);
}

TEST(ParseDavIf, Forms) {
  auto untagged = parseDavIf("(<urn:uuid:1> [\"e1\"]) (Not <DAV:no-lock>)");
  ASSERT_TRUE(untagged);
  ASSERT_EQ(untagged->size(), 2u);
  EXPECT_EQ((*untagged)[0].resource, "");
  ASSERT_EQ((*untagged)[0].conditions.size(), 2u);
  EXPECT_EQ((*untagged)[0].conditions[0].value, "urn:uuid:1");
  EXPECT_TRUE((*untagged)[0].conditions[1].etag);
  EXPECT_EQ((*untagged)[0].conditions[1].value, "\"e1\"");
  EXPECT_TRUE((*untagged)[1].conditions[0].negated);

  // Two lists belong to the first tag and one to the second. An entity tag keeps its "W/" and its
  // quotes in value.
  auto tagged = parseDavIf("<http://h/webdav/a> (<urn:uuid:1>) (<urn:uuid:2>) </webdav/b> ([W/\"x\"])");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 3u);
  EXPECT_EQ((*tagged)[1].resource, "http://h/webdav/a");
  EXPECT_EQ((*tagged)[2].resource, "/webdav/b");

  // The inputs cover no lists, an empty list, an unterminated list, a tag without a list, a tag
  // after an untagged list, a bare word, "Not" without a condition, an empty token, and a stray
  // character.
  for (const char* bad : {"", "()", "(<a>", "<x>", "(<a>) <x> (<b>)", "(foo)", "(Not)", "(<>)", "x"}) {
    EXPECT_FALSE(parseDavIf(bad)) << bad;
  }
}

}  // namespace
}  // namespace orventa::webdav
