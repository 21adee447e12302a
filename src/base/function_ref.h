// A callable passed down a call and used only during it, by reference: one
// small forwarding function per callable type, where a std::function costs
// its constructor, manager and invoker in every unit that passes a lambda.
// It never owns what it refers to, so it must not outlive the call it is
// given to (a parameter, never a member or a variable holding a temporary).
#pragma once

#include <concepts>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

namespace korvel {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
  requires(!std::same_as<std::remove_cvref_t<F>, FunctionRef> &&
           std::is_invocable_r_v<R, F&, Args...>) FunctionRef(F&& f)
  noexcept  // NOLINT(google-explicit-constructor)
      : target_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&Call<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(target_, std::forward<Args>(args)...); }

 private:
  template <class F>
  static R Call(void* target, Args... args) {
    return (*static_cast<F*>(target))(std::forward<Args>(args)...);
  }

  void* target_;
  R (*call_)(void*, Args...);
};

}  // namespace korvel
