// Cancellation and deadlines for work that may outlive its caller's
// interest: a request that is given up, a background scan with a time limit.
// A Context is a cheap handle; copies share one state. Children end when
// their parent ends; ending a child leaves the parent alone.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/common/error.h"

namespace orventa {

inline const Error ErrCanceled("context canceled");
inline const Error ErrDeadlineExceeded("context deadline exceeded");

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A new root that ends only when Cancel is called on it.
  static Context Background();

  // A child that also ends after d.
  Context WithTimeout(Clock::duration d) const;
  // A child that ends when Cancel is called on it (or when this one ends).
  Context WithCancel() const;

  // Ends this context and every child made from it.
  void Cancel() const;

  // Ok while live; ErrCanceled or ErrDeadlineExceeded once ended.
  Status Err() const;
  bool Done() const { return !Err().has_value(); }

  // Sleeps up to d; returns early (false) when the context ends first.
  bool SleepFor(Clock::duration d) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context child(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace orventa
