// Password hashing: bcrypt version 2a, cost 10.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "internal/common/error.h"

namespace orventa::auth {

inline constexpr int kBcryptCost = 10;

// bcrypt keys are at most 72 bytes; longer passwords are refused rather
// than silently truncated.
inline const Error ErrPasswordTooLong("bcrypt: password length exceeds 72 bytes");

// The 60-character "$2a$10$..." text of a new salted hash.
Result<std::string> HashPassword(std::string_view password);

// Whether password matches the stored hash. An unreadable hash never
// matches. The final comparison takes the same time wherever the texts
// differ.
bool CheckPassword(std::string_view hash, std::string_view password);

// A bcrypt hash of the same version and cost as every stored one, of a
// password nobody uses.
inline constexpr std::string_view kDummyPasswordHash =
    "$2a$10$Q7r0mD1t6cXkP2vB9sLwJePhZiP.IyJHVUvTKNudQwX6ztp25iuLO";

// Costs what CheckPassword costs against a stored hash, and never matches:
// run where no account was found, so that the time of the answer does not
// tell which user names have one.
void CheckPasswordOfNoAccount(std::string_view password);

// Passwords recently proven right by CheckPassword, so that a client that
// sends the same Basic credentials with every request pays bcrypt once.
//
// An entry is keyed by an HMAC-SHA256, under a random key of this process,
// of the user name and password: the password itself is never kept. It
// records the account state it was proven against (token version and a
// digest of the stored hash) and is refused, and dropped, as soon as the
// account read for the request shows another state, or once it is older
// than max_age. At most `capacity` entries are kept.
class VerifiedPasswords {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDefaultMaxAge{120};
  static constexpr std::size_t kDefaultCapacity = 1024;

  explicit VerifiedPasswords(std::chrono::seconds max_age = kDefaultMaxAge,
                             std::size_t capacity = kDefaultCapacity);

  // The state of the account the password is checked against.
  struct Account {
    std::string_view username;
    std::string_view password_hash;
    std::int64_t token_version = 0;
  };

  // Whether password was proven right for this very account state within
  // max_age.
  bool Recall(const Account& account, std::string_view password);
  // Records that password matched account's stored hash.
  void Remember(const Account& account, std::string_view password);

  // For tests: pretend `by` has passed.
  void AdvanceForTest(Clock::duration by);

 private:
  using Digest = std::array<unsigned char, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct Entry {
    Digest hash_digest;
    std::int64_t token_version;
    Clock::time_point proven_at;
  };

  Digest keyOf(const Account& account, std::string_view password) const;
  Clock::time_point now() const { return Clock::now() + skew_; }
  void makeRoom(Clock::time_point now);

  std::array<unsigned char, 32> key_{};
  const Clock::duration max_age_;
  const std::size_t capacity_;
  std::mutex mu_;
  std::unordered_map<Digest, Entry, DigestHash> entries_;
  Clock::duration skew_{};
};

}  // namespace orventa::auth
