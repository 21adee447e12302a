// Context: a small immutable value passed first to every operation that may
// block. It carries an optional deadline, a cancellation token shared with
// its derived contexts, and typed values (the store's markers and the like).
// Copies are cheap; a Context may be read from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "base/error.h"

namespace korvel {

// "context canceled" and "context deadline exceeded", compared by identity.
extern const Error kErrCanceled;
extern const Error kErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  // The root context: no deadline, never cancelled, no values.
  static Context Background();

  // A child that is done at `deadline` (or earlier if this one is).
  Context WithDeadline(TimePoint deadline) const;
  Context WithTimeout(std::chrono::nanoseconds d) const;
  // A child with its own cancel function; cancelling it cancels the child
  // and its descendants, never the parent.
  std::pair<Context, std::function<void()>> WithCancel() const;
  // A child carrying `value` under its type T (replacing a T above it).
  template <class T>
  Context WithValue(T value) const;
  // The nearest value of type T, or null.
  template <class T>
  const T* Value() const;
  // Keeps the values, drops deadline and cancellation (for work that must
  // finish after the caller has gone, such as after-commit effects).
  Context Detached() const;

  std::optional<TimePoint> Deadline() const;
  // True iff cancelled or past the deadline.
  bool Done() const;
  // Ok while not done; else kErrCanceled or kErrDeadlineExceeded.
  Status Err() const;
  // Registers `fn` to run once when this context is cancelled (not on
  // deadline: waiters use Deadline() for that). Runs at once if already
  // cancelled. Returns an id for Unsubscribe.
  uint64_t OnCancel(std::function<void()> fn) const;
  void Unsubscribe(uint64_t id) const;

  struct CancelState;  // defined in context.cc
  struct ValueNode {
    std::type_index type;
    std::shared_ptr<const void> value;
    std::shared_ptr<const ValueNode> next;
  };

 private:
  std::optional<TimePoint> deadline_;
  std::shared_ptr<CancelState> cancel_;  // null: never cancelled
  std::shared_ptr<const ValueNode> values_;
};

// Waits d, or until ctx is cancelled or its deadline passes, whichever
// comes first; false when ctx ended.
bool SleepFor(const Context& ctx, std::chrono::nanoseconds d);

template <class T>
Context Context::WithValue(T value) const {
  Context c = *this;
  c.values_ = std::make_shared<const ValueNode>(
      ValueNode{std::type_index(typeid(T)), std::make_shared<const T>(std::move(value)), values_});
  return c;
}

template <class T>
const T* Context::Value() const {
  for (const ValueNode* n = values_.get(); n; n = n->next.get())
    if (n->type == std::type_index(typeid(T))) return static_cast<const T*>(n->value.get());
  return nullptr;
}

}  // namespace korvel
