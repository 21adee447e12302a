// Where a service reads the current time. A default Clock reads the system
// clock; a test builds one from a fixed time or from a function of its own
// (a lambda converts), so no holder writes its own "else the system clock".
// A plain value: copy it into each part that tells time.
#pragma once

#include <concepts>
#include <functional>
#include <type_traits>
#include <utility>

#include "base/timefmt.h"

namespace korvel {

class Clock;
// A function a Clock can be built from: anything callable that answers a
// Time, other than a Clock itself.
template <class F>
concept ClockFunction =
    !std::same_as<std::remove_cvref_t<F>, Clock> && std::is_invocable_r_v<Time, F&>;

class Clock {
 public:
  Clock() = default;  // the system clock
  explicit Clock(Time fixed) : fn_([fixed] { return fixed; }) {}
  // Answers what fn answers; an empty std::function gives the system clock.
  template <ClockFunction F>
  Clock(F&& fn) : fn_(std::forward<F>(fn)) {}  // NOLINT(google-explicit-constructor)

  Time Now() const { return fn_ ? fn_() : korvel::Now(); }
  // The same, so a member named after what it answers reads as a call:
  // `opts.Now()`.
  Time operator()() const { return Now(); }

 private:
  std::function<Time()> fn_;  // empty: the system clock
};

}  // namespace korvel
