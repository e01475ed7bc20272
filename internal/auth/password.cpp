#include "internal/auth/password.h"

#include <crypt.h>

#include <cstring>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace orventa::auth {

namespace {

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
  if (crypt_gensalt_rn("$2a$", kBcryptCost, reinterpret_cast<const char*>(random), sizeof random, salt,
                       sizeof salt) == nullptr) {
    return Fail("bcrypt: failed to make a salt");
  }
  std::string pw(password);
  auto data = NewCryptData();
  const char* out = crypt_rn(pw.c_str(), salt, data.get(), sizeof(crypt_data));
  OPENSSL_cleanse(pw.data(), pw.size());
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
  bool match = out != nullptr && std::strlen(out) == hash.size() &&
               CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  return match;
}

void CheckPasswordOfNoAccount(std::string_view password) { (void)CheckPassword(kDummyPasswordHash, password); }

}  // namespace orventa::auth
