// How a loop waits between its tries or rounds. A default Sleeper waits on
// the context (SleepFor: a cancelled context or its deadline ends the wait
// at once, with its error); a test gives a function of its own (a lambda
// converts) to skip or count the waits. A plain value, like Clock.
#pragma once

#include <chrono>
#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/context.h"
#include "base/error.h"

namespace korvel {

class Sleeper;
// A function a Sleeper can be built from: anything callable with a context
// and a wait that answers a Status, other than a Sleeper itself.
template <class F>
concept SleepFunction = !std::same_as<std::remove_cvref_t<F>, Sleeper> &&
                        std::is_invocable_r_v<Status, F&, const Context&, std::chrono::nanoseconds>;

class Sleeper {
 public:
  Sleeper() = default;  // SleepFor
  // Waits as fn does; an empty std::function gives SleepFor.
  template <SleepFunction F>
  Sleeper(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT(google-explicit-constructor)

  Status Sleep(const Context& ctx, std::chrono::nanoseconds d) const {
    return fn_ ? fn_(ctx, d) : SleepFor(ctx, d);
  }
  // The same, so a member named after what it does reads as a call:
  // `cfg.Sleep(ctx, d)`.
  Status operator()(const Context& ctx, std::chrono::nanoseconds d) const { return Sleep(ctx, d); }

 private:
  std::function<Status(const Context&, std::chrono::nanoseconds)> fn_;  // empty: SleepFor
};

}  // namespace korvel
