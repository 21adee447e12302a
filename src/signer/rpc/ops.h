// Operation tables: the signer's work as named operations, each a handler of
// (request context, raw body bytes) answering the response record's JSON or
// an error. `typed` turns an ordinary operation over records into such a
// handler. A table is built once and only read after that, so any number of
// threads may use it at once without a lock.
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "protocol/strict_json.h"

namespace korvel::signer {

// The largest request or answer body, in bytes (4 MiB); one byte more is too
// much.
inline constexpr size_t kMaxBody = 4 << 20;

// A handler's answer: the response record as json::Marshal wrote it (the
// HTTP handler adds the newline).
using OpHandler = std::function<Result<std::string>(const Context& ctx, std::string_view body)>;

// Operation name (exact, case-sensitive) to handler. Ordered by name in byte
// order, which is the listing's order.
using OpTable = std::map<std::string, OpHandler, std::less<>>;

// The refusal body of every 422.
struct RPCError {
  std::string error;
  std::string code;  // "floor", "owner-approval", "home-refused" or "database"

  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"code"};
};
BOOST_DESCRIBE_STRUCT(RPCError, (), (error, code))

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

// The request and response records of an operation callable as
// Result<Resp>(const Context&, const Req&): a function, a function pointer,
// or an object with one const, non-template call operator (a lambda).
template <class F>
struct OpTraits : OpTraits<decltype(&F::operator())> {};
template <class R, class Req>
struct OpTraits<R (*)(const Context&, const Req&)> {
  using Request = Req;
  using Response = typename IsResult<R>::Value;
  static_assert(IsResult<R>::value, "an operation answers Result<Response>");
};
template <class C, class R, class Req>
struct OpTraits<R (C::*)(const Context&, const Req&) const>
    : OpTraits<R (*)(const Context&, const Req&)> {};

}  // namespace detail

// The refusal of a request whose record didn't decode: an org id not of its
// form (base/ids_json.h) is the store's refusal of it, store::kErrNoOrg, the
// answer such a request had when the operation handed its text to the
// store; any other failure reads "protocol: not strict JSON: <reason>".
Error decodeRefusal(const Error& err);

// The table entry of op: decodes the body strictly into a fresh request
// record (at most kMaxBody bytes, valid UTF-8, one object, no repeated
// member at any depth, nothing after it; undeclared members ignored; its
// ids checked against their forms), then calls op with the request context.
// A decode failure is decodeRefusal's and op is not called; op's error is
// answered unchanged, its response as json::Marshal writes it.
template <class F>
OpHandler typed(F op) {
  using Traits = detail::OpTraits<std::remove_cvref_t<F>>;
  using Req = std::remove_cvref_t<typename Traits::Request>;
  return [op = std::move(op)](const Context& ctx, std::string_view body) -> Result<std::string> {
    Req req{};
    KORVEL_TRY(protocol::CheckStrict(body, kMaxBody));
    if (Status st = json::Unmarshal(body, &req); !st) return Fail(decodeRefusal(st.error()));
    auto resp = op(ctx, static_cast<const Req&>(req));
    if (!resp) return Fail(std::move(resp).error());
    return json::Marshal(*resp);
  };
}

}  // namespace korvel::signer

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::signer::RPCError);
KORVEL_JSON_EXTERN(Unmarshal, korvel::signer::RPCError);
