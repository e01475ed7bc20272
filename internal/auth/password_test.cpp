#include "internal/auth/password.h"

#include <gtest/gtest.h>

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
  for (const auto& h : bad) EXPECT_FALSE(CheckPassword(h, "pw1234")) << h;
}

}  // namespace
}  // namespace orventa::auth
