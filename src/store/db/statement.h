// Statement descriptors: each named statement of the query set is written
// once, as one constant that holds its whole text and names the C++ types
// of its parameters and of its rows, and is run with Do():
//
//   inline constexpr One<Org, std::string> GetOrg{R"sql(-- name: GetOrg :one
//   SELECT ... WHERE id = $1
//   )sql"};
//   Result<Org> org = GetOrg(ctx, tx, org_id);
//
// The text begins with its "-- name: <Name> :<kind>" line, which stays part
// of the text; the descriptor reads its name from that line, and a kind
// that does not match the descriptor (a ":many" text in a One) does not
// compile. Args is a described record, whose fields are bound as $1, $2, ...
// in declaration order, a single value bound as $1, or NoArgs. Descriptors
// are constants and Do keeps no state: thread-safety is the executor's.
// (Do, not Run: a test body is a member of ::testing::Test, whose own Run
// would hide a free Run there.)
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"
#include "store/record.h"

namespace korvel::store::db {

// The Args of a statement without parameters.
struct NoArgs {};

enum class StatementKind { kOne, kMany, kExec, kExecRows };

namespace statement_detail {

// Deliberately not constexpr: reaching a call while a descriptor is built
// stops the compile, and the compiler's message names the function.
void StatementTextMustBeginWithItsNameLine();
void NameLineKindDoesNotMatchTheDescriptor();

consteval std::string_view KindText(StatementKind k) {
  switch (k) {
    case StatementKind::kOne:
      return ":one";
    case StatementKind::kMany:
      return ":many";
    case StatementKind::kExec:
      return ":exec";
    case StatementKind::kExecRows:
      return ":execrows";
  }
  return "";
}

// The <Name> of the text's first line "-- name: <Name> :<kind>".
consteval std::string_view NameOf(std::string_view text, StatementKind k) {
  constexpr std::string_view kHead = "-- name: ";
  size_t eol = text.find('\n');
  if (!text.starts_with(kHead) || eol == std::string_view::npos)
    StatementTextMustBeginWithItsNameLine();
  std::string_view line = text.substr(kHead.size(), eol - kHead.size());
  size_t blank = line.find(' ');
  if (blank == 0 || blank == std::string_view::npos) StatementTextMustBeginWithItsNameLine();
  if (line.substr(blank + 1) != KindText(k)) NameLineKindDoesNotMatchTheDescriptor();
  return line.substr(0, blank);
}

}  // namespace statement_detail

template <StatementKind K, class R, class A>
struct Statement {
  using RowType = R;   // void for Exec and ExecRows
  using ArgsType = A;  // NoArgs when the statement takes no parameters
  static constexpr StatementKind kKind = K;

  // From the literal itself, so that its length is its type's and the
  // compiler does not count the characters of every text in every unit.
  template <size_t N>
  explicit consteval Statement(const char (&whole_text)[N])
      : text(whole_text, N - 1), name(statement_detail::NameOf(text, K)) {}

  std::string_view text;  // "-- name: " line included
  std::string_view name;
};

// ":one": the first row as R; kErrNoRows when there is none.
template <class R, class A = NoArgs>
using One = Statement<StatementKind::kOne, R, A>;
// ":many": every row as R, in the server's order; empty when none match.
template <class R, class A = NoArgs>
using Many = Statement<StatementKind::kMany, R, A>;
// ":exec": only the error.
template <class A = NoArgs>
using Exec = Statement<StatementKind::kExec, void, A>;
// ":execrows": the number of rows affected.
template <class A = NoArgs>
using ExecRows = Statement<StatementKind::kExecRows, void, A>;

// The parameter type of a statement, as its function takes it.
template <const auto& S>
using ArgsOf = typename std::remove_cvref_t<decltype(S)>::ArgsType;

// The statement's parameters: a record field by field, or one value.
template <class A>
Params Bind(const A& args) {
  if constexpr (Record<A>) {
    return ParamsOf(args);
  } else {
    return store::Args(args);
  }
}

// Runs the statement on the executor, which may be the pool, a connection
// or a transaction. The arguments are not deduced, so a record may be
// given as a braced list: GetDevice(ctx, tx, {.org_id = o, .id = d}).
// A statement without parameters is run without them: Do(ctx, tx, S).
template <class R, class A>
requires(!std::same_as<A, NoArgs>) Result<R> Do(const Context& ctx, DBTX& db, const One<R, A>& s,
                                                const std::type_identity_t<A>& args) {
  return QueryOne<R>(ctx, db, s.text, Bind(args));
}
template <class R>
Result<R> Do(const Context& ctx, DBTX& db, const One<R>& s) {
  return QueryOne<R>(ctx, db, s.text);
}

template <class R, class A>
requires(!std::same_as<A, NoArgs>) Result<std::vector<R>> Do(const Context& ctx, DBTX& db,
                                                             const Many<R, A>& s,
                                                             const std::type_identity_t<A>& args) {
  return QueryMany<R>(ctx, db, s.text, Bind(args));
}
template <class R>
Result<std::vector<R>> Do(const Context& ctx, DBTX& db, const Many<R>& s) {
  return QueryMany<R>(ctx, db, s.text);
}

template <class A>
requires(!std::same_as<A, NoArgs>) Status
    Do(const Context& ctx, DBTX& db, const Exec<A>& s, const std::type_identity_t<A>& args) {
  return ExecOnly(ctx, db, s.text, Bind(args));
}
inline Status Do(const Context& ctx, DBTX& db, const Exec<>& s) {
  return ExecOnly(ctx, db, s.text);
}

template <class A>
requires(!std::same_as<A, NoArgs>) Result<int64_t> Do(const Context& ctx, DBTX& db,
                                                      const ExecRows<A>& s,
                                                      const std::type_identity_t<A>& args) {
  return store::ExecRows(ctx, db, s.text, Bind(args));
}
inline Result<int64_t> Do(const Context& ctx, DBTX& db, const ExecRows<>& s) {
  return store::ExecRows(ctx, db, s.text);
}

}  // namespace korvel::store::db
