// Errors as values. An Error is a cheap, immutable handle to a text and the
// errors it wraps. Fixed errors (made once with NewError) are compared by
// identity with Is(); wrapping keeps that identity, so "store: begin: %w"
// still matches the wrapped fixed error. Typed errors carry a payload (for
// example a refusal code) that callers read back with As<T>(). Safe to share
// between threads: nothing in an Error changes after it is made.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace korvel {

class Error {
 public:
  // Makes a new error with its own identity.
  static Error New(std::string text);
  // Makes an error whose text is `text` and which wraps `cause` (identity of the
  // cause is kept for Is/As). The text is taken as given: callers format it.
  static Error Wrapped(std::string text, Error cause);
  // Makes "cause: detail", the common "%w: detail" form.
  static Error Wrap(Error cause, std::string_view detail);
  // Makes "prefix: cause", the common "prefix: %w" form.
  static Error Prefix(std::string_view prefix, Error cause);
  // Joins several errors: the text is one error text per line; Is/As see all.
  static Error Join(std::vector<Error> errs);
  // A typed error: text plus a payload of any copyable type, read with As<T>.
  template <class T>
  static Error Typed(std::string text, T payload, std::vector<Error> wraps = {}) {
    return Error(std::make_shared<const Node>(
        Node{std::move(text), std::move(wraps), std::any(std::move(payload))}));
  }

  const std::string& text() const { return node_->text; }
  // Errors this one wraps directly (empty for a leaf).
  const std::vector<Error>& wrapped() const { return node_->wraps; }
  // True iff both handles are the very same error value.
  bool SameAs(const Error& o) const { return node_ == o.node_; }
  const std::any& payload() const { return node_->payload; }

 private:
  struct Node {
    std::string text;
    std::vector<Error> wraps;
    std::any payload;
  };
  explicit Error(std::shared_ptr<const Node> n) : node_(std::move(n)) {}
  std::shared_ptr<const Node> node_;
};

// Returns a fresh fixed error; store it in a constant and compare with Is().
inline Error NewError(std::string text) { return Error::New(std::move(text)); }

// True iff `err` is `target` or wraps it at any depth.
bool Is(const Error& err, const Error& target);

// The first payload of type T found in err's chain (depth first), or null.
template <class T>
const T* As(const Error& err) {
  if (const T* p = std::any_cast<T>(&err.payload())) return p;
  for (const Error& w : err.wrapped())
    if (const T* p = As<T>(w)) return p;
  return nullptr;
}

// What a Result<T> may do, as its std::expected would: a Result<void>
// holds only an Error, which always copies and moves.
template <class T>
concept ResultCopies = std::is_void_v<T> || std::is_copy_constructible_v<T>;
template <class T>
concept ResultMoves = std::is_void_v<T> || std::is_move_constructible_v<T>;
template <class T>
concept ResultCopyAssigns = std::is_void_v<T> ||
    std::conjunction_v<std::is_copy_constructible<T>, std::is_copy_assignable<T>>;
template <class T>
concept ResultMoveAssigns = std::is_void_v<T> ||
    std::conjunction_v<std::is_move_constructible<T>, std::is_move_assignable<T>>;

// A value or the error that stands in for it. A thin class over
// std::expected only so that the type can be [[nodiscard]]: an ignored
// Result or Status draws a warning wherever it is dropped. It converts from
// and to std::expected<T, Error> and adds nothing else.
//
// Its copy and move members are written out rather than left implicit, under
// std::expected's own conditions (an Error always copies and moves without
// throwing): an implicit one is checked against every constructor of
// std::expected, whose converting constructors carry long constraints, as
// soon as a Result<T> is named, in every unit, even where none is copied.
// Written out, that check waits until a copy or move is compiled.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
  using Base = std::expected<T, Error>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Result& o) requires ResultCopies<T> : Base(static_cast<const Base&>(o)) {}
  Result(Result&& o) noexcept(std::is_nothrow_move_constructible_v<Base>) requires ResultMoves<T>
      : Base(static_cast<Base&&>(o)) {}
  Result& operator=(const Result& o) requires ResultCopyAssigns<T> {
    Base::operator=(static_cast<const Base&>(o));
    return *this;
  }
  Result& operator=(Result&& o) noexcept(std::is_nothrow_move_assignable_v<Base>) requires
      ResultMoveAssigns<T> {
    Base::operator=(static_cast<Base&&>(o));
    return *this;
  }
  Result(const Base& b) requires ResultCopies<T> : Base(b) {}
  Result(Base&& b) requires ResultMoves<T> : Base(std::move(b)) {}
};
using Status = Result<void>;

// Returns an unexpected Error, for `return Fail(err);`.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> Fail(std::string text) { return Fail(Error::New(std::move(text))); }

inline Status Ok() { return {}; }

}  // namespace korvel

// KORVEL_TRY(expr): evaluates a Result/Status; on error returns it from the
// enclosing function, else yields the value (for Status, void).
#define KORVEL_TRY(expr)                                                            \
  ({                                                                                \
    auto&& korvel_try_r_ = (expr);                                                  \
    if (!korvel_try_r_) return ::std::unexpected(std::move(korvel_try_r_).error()); \
    ::korvel::detail::TakeValue(std::move(korvel_try_r_));                          \
  })

namespace korvel::detail {
template <class T>
T TakeValue(std::expected<T, Error>&& r) {
  return std::move(*r);
}
inline void TakeValue(std::expected<void, Error>&&) {}
template <class T>
T TakeValue(std::expected<T, Error>& r) {
  return std::move(*r);
}
inline void TakeValue(std::expected<void, Error>&) {}
}  // namespace korvel::detail
