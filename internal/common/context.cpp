/*
 * Contexts form a tree of shared states. Each child holds its parent strongly and is listed weakly
 * by it, so Cancel pushes downward while Err walks upward through the ancestors. A child takes its
 * deadline from its parent when it is made. SleepFor waits on the context's own condition
 * variable, which Cancel wakes.
 */
#include "internal/common/context.h"

#include <algorithm>

namespace orventa {

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;  // already the earliest of the chain
  std::shared_ptr<State> parent;
  // Weak, so a parent does not keep ended children alive.
  std::vector<std::weak_ptr<State>> children;
};

Context Context::Background() { return Context(std::make_shared<State>()); }

Context Context::child(std::optional<Clock::time_point> deadline) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->deadline = deadline;
  {
    std::lock_guard lock(state_->mu);
    // Takes the earlier of the two deadlines, so Err and SleepFor need only check this state's own
    // deadline.
    if (state_->deadline && (!s->deadline || *state_->deadline < *s->deadline)) s->deadline = state_->deadline;
    // Drop children that are gone so a long-lived root does not grow.
    std::erase_if(state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
    state_->children.push_back(s);
  }
  // A parent that was cancelled already passes it on (a later Cancel reaches
  // the child through the list above).
  if (auto perr = Context(state_).Err(); !perr && perr.error().Is(ErrCanceled)) s->canceled = true;
  return Context(std::move(s));
}

Context Context::WithTimeout(Clock::duration d) const { return child(Clock::now() + d); }

Context Context::WithCancel() const { return child(std::nullopt); }

void Context::Cancel() const {
  std::vector<std::weak_ptr<State>> children;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->canceled) {
      state_->canceled = true;
      // Copied under the lock and cancelled after it is released, so Cancel never holds two
      // mutexes at once; a repeated Cancel finds nothing to pass on.
      children = state_->children;
    }
    state_->cv.notify_all();
  }
  for (const auto& w : children) {
    if (auto c = w.lock()) Context(std::move(c)).Cancel();
  }
}

Status Context::Err() const {
  for (State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    std::lock_guard lock(s->mu);
    if (s->canceled) return Fail(ErrCanceled);
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return Fail(ErrDeadlineExceeded);
  return Ok();
}

bool Context::SleepFor(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock lock(state_->mu);
  if (state_->deadline) until = std::min(until, *state_->deadline);
  // Wakes on Cancel or at the earlier of d and the deadline; the result then comes from Err.
  state_->cv.wait_until(lock, until, [&] { return state_->canceled; });
  lock.unlock();
  return Err().has_value();
}

}  // namespace orventa
