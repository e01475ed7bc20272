/*
 * Hashes and checks passwords with bcrypt through crypt_rn, wiping the plaintext copies and the
 * crypt work area afterwards. It also keeps a process-local cache of recently proven passwords.
 * VerifiedPasswords keys each entry by an HMAC of user name and password and stores a digest of
 * the stored hash plus the token version. Recall drops any entry that is stale or no longer
 * matches the account. Remember inserts under the mutex and, for a new key, first frees space
 * through makeRoom.
 */
#include "internal/auth/password.h"

#include <crypt.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

namespace orventa::auth {

namespace {

// Counted in bytes, not characters: 72 two-byte UTF-8 letters are 144 bytes and are refused.
constexpr std::size_t kMaxPasswordBytes = 72;
constexpr std::size_t kHashLength = 60;

// crypt_rn reads a C string, so a password with a NUL byte would be cut
// short; such a password is never hashed or matched.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// "$2a$", "$2b$" or "$2y$", two cost digits, "$", then 53 characters.
bool LooksLikeBcrypt(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  return hash[4] >= '0' && hash[4] <= '9' && hash[5] >= '0' && hash[5] <= '9';
}

// crypt_data is large (tens of kilobytes): keep it off the request stack.
std::unique_ptr<crypt_data> NewCryptData() {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  return data;
}

}  // namespace

Result<std::string> HashPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) return Fail(ErrPasswordTooLong);
  if (HasNul(password)) return Fail("bcrypt: password contains a NUL byte");

  unsigned char random[16];
  if (RAND_priv_bytes(random, sizeof random) != 1) return Fail("bcrypt: failed to read random bytes");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // The 16 random bytes seed the salt; cost kBcryptCost gives the "$2a$10$" prefix that
  // LooksLikeBcrypt accepts and the dummy hash shares.
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(random), sizeof random, salt,
                       sizeof salt) == nullptr) {
    return Fail("bcrypt: failed to make a salt");
  }
  std::string pw(password);
  auto data = NewCryptData();
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // An output starting with '*' is treated as a failure text, not a hash.
  if (out == nullptr || out[0] == '*') return Fail("bcrypt: hashing failed");
  std::string hash(out);
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  if (hash.size() != kHashLength) return Fail("bcrypt: hashing failed");
  return hash;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (!LooksLikeBcrypt(hash) || HasNul(password)) return false;
  std::string pw(password);
  std::string setting(hash);
  auto data = NewCryptData();
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
  // Lengths are compared first so CRYPTO_memcmp never reads past the end of out.
  bool match = out != nullptr && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

// The boolean is discarded, so whatever the dummy hash matches, the caller only pays the bcrypt
// time.
void CheckPasswordOfNoAccount(std::string_view password) { (void)CheckPassword(kDummyPasswordHash, password); }

// A capacity of 0 is raised to 1, so makeRoom can always free a slot for the entry being stored.
VerifiedPasswords::VerifiedPasswords(std::chrono::seconds max_age, std::size_t capacity)
    : max_age_(max_age), capacity_(capacity == 0 ? 1 : capacity) {
  // Without randomness the cache would key entries by a guessable hash;
  // abort instead of keeping such keys.
  if (RAND_priv_bytes(key_.data(), static_cast<int>(key_.size())) != 1) std::abort();
}

std::size_t VerifiedPasswords::DigestHash::operator()(const Digest& d) const noexcept {
  // Uses the first sizeof(size_t) bytes of the keyed digest as the bucket hash.
  std::size_t h = 0;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

VerifiedPasswords::Digest VerifiedPasswords::keyOf(const Account& account, std::string_view password) const {
  // The name's length comes first so that ("ab", "c") and ("a", "bc")
  // never share a key.
  std::string msg;
  msg.reserve(8 + account.username.size() + password.size());
  const std::uint64_t n = account.username.size();
  // The length goes in as the host's raw 8-byte integer; e.g. "alice" gives 5, then a,l,i,c,e,
  // then the password bytes.
  msg.append(reinterpret_cast<const char*>(&n), sizeof n);
  msg.append(account.username);
  msg.append(password);
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out.data(), &len);
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

namespace {

std::array<unsigned char, 32> sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), out.data());
  return out;
}

}  // namespace

bool VerifiedPasswords::Recall(const Account& account, std::string_view password) {
  const Digest key = keyOf(account, password);
  const Digest stored = sha256(account.password_hash);
  std::lock_guard lock(mu_);
  const auto it = entries_.find(key);
  if (it == entries_.end()) return false;
  const Entry& e = it->second;
  // Strict: with max_age 60 s, an entry proven 59 s ago is fresh and one proven 60 s ago is not.
  const bool fresh = now() - e.proven_at < max_age_;
  const bool same = e.token_version == account.token_version &&
                    CRYPTO_memcmp(e.hash_digest.data(), stored.data(), stored.size()) == 0;
  if (fresh && same) return true;
  // Any stale or mismatched entry is erased, so a later Recall with the old account state fails
  // too.
  entries_.erase(it);
  return false;
}

void VerifiedPasswords::Remember(const Account& account, std::string_view password) {
  const Digest key = keyOf(account, password);
  Entry e{sha256(account.password_hash), account.token_version, {}};
  std::lock_guard lock(mu_);
  e.proven_at = now();
  // Only a new key may need room; overwriting an existing key leaves the size unchanged.
  if (!entries_.contains(key)) makeRoom(e.proven_at);
  entries_[key] = e;
}

void VerifiedPasswords::makeRoom(Clock::time_point at) {
  if (entries_.size() < capacity_) return;
  // Expired entries go first, since they could never be recalled anyway.
  std::erase_if(entries_, [&](const auto& kv) { return at - kv.second.proven_at >= max_age_; });
  if (entries_.size() < capacity_) return;
  // Full of live entries: the oldest one goes.
  auto oldest = entries_.begin();
  // Linear scan over all entries; it runs only when the map is full of live ones.
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->second.proven_at < oldest->second.proven_at) oldest = it;
  }
  entries_.erase(oldest);
}

void VerifiedPasswords::AdvanceForTest(Clock::duration by) {
  std::lock_guard lock(mu_);
  skew_ += by;
}

}  // namespace orventa::auth
