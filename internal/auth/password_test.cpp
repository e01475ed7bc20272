/*
 * Tests bcrypt hashing and checking, including the byte-length and NUL rules and the shape checks
 * on stored hashes. It also tests the VerifiedPasswords cache: which account states it recalls,
 * its age limit and its eviction of the oldest entry.
 */
#include "internal/auth/password.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace orventa::auth {
namespace {

TEST(Password, HashIsBcrypt2aCost10AndVerifies) {
  auto hash = HashPassword("secret123");
  ASSERT_TRUE(hash.has_value()) << hash.error().message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  EXPECT_TRUE(CheckPassword(*hash, "secret123"));
  EXPECT_FALSE(CheckPassword(*hash, "secret124"));
  EXPECT_FALSE(CheckPassword(*hash, ""));
  // Salted: the same password hashes differently each time.
  EXPECT_NE(*hash, *HashPassword("secret123"));
}

TEST(Password, KnownVectors) {
  // Cost 05 differs from kBcryptCost, so CheckPassword accepts any two-digit cost in a stored
  // hash.
  EXPECT_TRUE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*U"));
  EXPECT_FALSE(CheckPassword("$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW", "U*V"));
}

TEST(Password, NoAccountHashCostsWhatAStoredOneCosts) {
  // A readable hash of the stored version and cost, so that checking a
  // password of no account runs bcrypt in full; a malformed one would be
  // refused at once.
  const std::string stored = *HashPassword("secret123");
  EXPECT_EQ(kDummyPasswordHash.size(), stored.size());
  EXPECT_EQ(kDummyPasswordHash.substr(0, 7), stored.substr(0, 7));
  // The dummy hash must pass LooksLikeBcrypt and go through crypt_rn; this asserts that it matches
  // this fixed text.
  EXPECT_TRUE(CheckPassword(kDummyPasswordHash, "orventa-unknown-account-placeholder"));
}

TEST(Password, LengthLimitCountsBytes) {
  EXPECT_TRUE(HashPassword(std::string(72, 'a')).has_value());
  auto too_long = HashPassword(std::string(73, 'a'));
  ASSERT_FALSE(too_long.has_value());
  EXPECT_TRUE(too_long.error().Is(ErrPasswordTooLong));
  // 72 characters, 144 bytes.
  std::string umlauts;
  for (int i = 0; i < 72; ++i) umlauts += "\xc3\xa4";
  EXPECT_FALSE(HashPassword(umlauts).has_value());
}

TEST(Password, NulBytesAreNeverCutShort) {
  EXPECT_FALSE(HashPassword(std::string("abc\0def", 7)).has_value());
  auto hash = HashPassword("abcdef");
  // A check cut at the NUL would compare "abcdef" and match; the NUL makes it fail instead.
  EXPECT_FALSE(CheckPassword(*hash, std::string("abcdef\0x", 8)));
}

TEST(Password, UnreadableHashesNeverMatch) {
  auto hash = *HashPassword("pw1234");
  const std::string bad[] = {
      "", "plain", hash.substr(0, 59), hash + "x",
      "$1$abcdefgh$abcdefghijklmnopqrstuv",  // another crypt scheme
      "ab01FAX.bQRSU",                        // traditional DES
      "$2a$10$" + std::string(53, '!'),
  };
  // All but the last fail LooksLikeBcrypt on length or prefix. The last has the right shape and
  // length, so its refusal comes from crypt_rn's result not matching.
  for (const auto& h : bad) EXPECT_FALSE(CheckPassword(h, "pw1234")) << h;
}

TEST(VerifiedPasswords, RecallsOnlyTheSameAccountState) {
  using Account = VerifiedPasswords::Account;
  // The stored hash only feeds a digest, so it need not be a real bcrypt text.
  const Account proven{"alice", "$2a$10$storedhashAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", 3};
  struct Case {
    const char* name;
    Account asked;
    std::string password;
    bool recalled;
  };
  // The split case concatenates to the same "alicepw" as the proven pair; only the length prefix
  // in keyOf tells them apart.
  const Case cases[] = {
      {"same state", proven, "pw", true},
      {"wrong password", proven, "pw2", false},
      {"other user", {"bob", proven.password_hash, 3}, "pw", false},
      {"name and password split elsewhere", {"alicep", proven.password_hash, 3}, "w", false},
      {"token version changed", {"alice", proven.password_hash, 4}, "pw", false},
      {"password hash changed", {"alice", "$2a$10$storedhashBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB", 3}, "pw", false},
  };
  for (const Case& tc : cases) {
    VerifiedPasswords cache;
    cache.Remember(proven, "pw");
    EXPECT_EQ(cache.Recall(tc.asked, tc.password), tc.recalled) << tc.name;
    // A refused state drops the entry: the old state is not recalled again.
    if (!tc.recalled && tc.password == "pw" && std::string(tc.asked.username) == "alice") {
      EXPECT_FALSE(cache.Recall(proven, "pw")) << tc.name;
    }
  }
}

TEST(VerifiedPasswords, ForgetsAfterMaxAge) {
  const VerifiedPasswords::Account a{"alice", "hash", 1};
  VerifiedPasswords cache(std::chrono::seconds(60));
  cache.Remember(a, "pw");
  cache.AdvanceForTest(std::chrono::seconds(59));
  EXPECT_TRUE(cache.Recall(a, "pw"));
  cache.AdvanceForTest(std::chrono::seconds(2));
  // 59 s is under the 60 s limit; 2 s more makes 61 s, past it.
  EXPECT_FALSE(cache.Recall(a, "pw"));
}

TEST(VerifiedPasswords, HoldsAtMostCapacityDroppingTheOldest) {
  VerifiedPasswords cache(std::chrono::seconds(60), 2);
  const VerifiedPasswords::Account a{"a", "hash", 1}, b{"b", "hash", 1}, c{"c", "hash", 1};
  cache.Remember(a, "pw");
  cache.AdvanceForTest(std::chrono::seconds(1));
  cache.Remember(b, "pw");
  cache.AdvanceForTest(std::chrono::seconds(1));
  // With both slots live, storing c evicts a, which was proven at the earliest time.
  cache.Remember(c, "pw");
  EXPECT_FALSE(cache.Recall(a, "pw"));
  EXPECT_TRUE(cache.Recall(b, "pw"));
  EXPECT_TRUE(cache.Recall(c, "pw"));
}

}  // namespace
}  // namespace orventa::auth
