// Errors as values. An Error is a shared, immutable message with an identity:
// fixed errors (ErrNotFound, ...) are created once and recognised with Is(),
// which also looks through errors that wrap them.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orventa {

class Error {
 public:
  // A new error with its own identity.
  explicit Error(std::string message)
      : rep_(std::make_shared<const Rep>(Rep{std::move(message), nullptr})) {}

  const std::string& message() const { return rep_->message; }

  // Same error, or an error that wraps it (at any depth).
  bool Is(const Error& target) const {
    for (const Rep* r = rep_.get(); r != nullptr; r = r->cause.get()) {
      if (r == target.rep_.get()) return true;
    }
    return false;
  }

  // A new error whose message is prefix + ": " + this message and which
  // still answers Is() for this error.
  Error Wrap(std::string_view prefix) const {
    std::string msg(prefix);
    msg += ": ";
    msg += rep_->message;
    return Error(std::make_shared<const Rep>(Rep{std::move(msg), rep_}));
  }

  friend bool operator==(const Error& a, const Error& b) { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }

inline Status Ok() { return {}; }

}  // namespace orventa
