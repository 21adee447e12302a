// Records and statements: a row scanned onto a BOOST_DESCRIBE_STRUCT record
// by column order, a record's fields bound as $1, $2, ... in declaration
// order, and the four shapes of a statement (one row, many rows, exec, rows
// affected). Stateless templates; thread-safety is the executor's.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/conn.h"
#include "store/value.h"

namespace korvel::store {

// A described struct that is not itself a single value (Date is described
// by its codec, not its members).
template <class T>
concept Record = boost::describe::has_describe_members<T>::value && !PgDecodable<T>;

template <Record R>
constexpr size_t FieldCountOf() {
  return boost::mp11::mp_size<
      boost::describe::describe_members<R, boost::describe::mod_public>>::value;
}

namespace record_detail {
// The fields of a record as one pack: each record's scan and bind is then
// one function over calls shared by every record with a field of that type,
// instead of a function per field (which was a tenth of the code of a unit
// that runs queries).
template <class R, template <class...> class L, class... D>
Status ScanMembers(const Rows& rows, R* out, L<D...>*) {
  return rows.Scan(&(out->*D::pointer)...);
}
template <class R, template <class...> class L, class... D>
Params ParamsOfMembers(const R& rec, L<D...>*) {
  return Args(rec.*D::pointer...);
}
}  // namespace record_detail

// Scans the current row of `rows` onto the record's fields in order; the
// row must have exactly one column per field.
template <Record R>
Status ScanRecord(const Rows& rows, R* out) {
  using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
  return record_detail::ScanMembers(rows, out, static_cast<Members*>(nullptr));
}

// The record's fields as parameters, $1 first.
template <Record R>
Params ParamsOf(const R& rec) {
  using Members = boost::describe::describe_members<R, boost::describe::mod_public>;
  return record_detail::ParamsOfMembers(rec, static_cast<Members*>(nullptr));
}

// Scans the current row into T: a record field by field, or a single value.
template <class T>
Status ScanInto(const Rows& rows, T* out) {
  if constexpr (Record<T>) {
    return ScanRecord(rows, out);
  } else {
    return rows.Scan(out);
  }
}

// ":one": the first row as T; kErrNoRows when there is none. Errors of the
// server come back unchanged.
template <class T>
Result<T> QueryOne(const Context& ctx, DBTX& db, std::string_view sql, const Params& args = {}) {
  Result<Rows> rows = db.Query(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  if (!rows->Next()) return Fail(kErrNoRows);
  Result<T> out(std::in_place);
  KORVEL_TRY(ScanInto(*rows, &*out));
  return out;
}

// ":many": every row as T in the server's order; an empty list (never an
// error) when nothing matches, and never a partial list with an error.
template <class T>
Result<std::vector<T>> QueryMany(const Context& ctx, DBTX& db, std::string_view sql,
                                 const Params& args = {}) {
  Result<Rows> rows = db.Query(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<T> out;
  out.reserve(rows->Size());
  // Each row is scanned where it will stay: no record is moved or copied.
  while (rows->Next()) {
    KORVEL_TRY(ScanInto(*rows, &out.emplace_back()));
  }
  return out;
}

// ":exec": only the error.
inline Status ExecOnly(const Context& ctx, DBTX& db, std::string_view sql,
                       const Params& args = {}) {
  Result<CommandTag> t = db.Exec(ctx, sql, args);
  if (!t) return Fail(t.error());
  return Ok();
}

// ":execrows": the number of rows affected; 0 is no error.
inline Result<int64_t> ExecRows(const Context& ctx, DBTX& db, std::string_view sql,
                                const Params& args = {}) {
  Result<CommandTag> t = db.Exec(ctx, sql, args);
  if (!t) return Fail(t.error());
  return t->RowsAffected();
}

}  // namespace korvel::store
