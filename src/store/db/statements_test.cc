// Every statement of the query set is checked by the server against the
// migrated schema: a PREPARE that fails names the statement and the reason,
// and the server's description of the prepared statement must match the
// descriptor: one parameter per field of its parameter record (one for a
// single value, none for NoArgs), one result column per field of its row
// record (one for a single value, none for Exec and ExecRows), each of a
// server type that the field's codec sends or reads.
#include "store/db/statements.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "base/context.h"
#include "store/conn.h"
#include "store/testing/fixture.h"

namespace korvel::store::db {
namespace {

class StatementsTest : public store::testing::DatabaseTest {};

TEST_F(StatementsTest, EveryStatementHasItsHeaderAndAUniqueName) {
  std::set<std::string_view> names;
  for (const NamedStatement& s : AllStatements()) {
    EXPECT_TRUE(names.insert(s.name).second) << "two statements named " << s.name;
    std::string head = "-- name: " + std::string(s.name) + " :";
    EXPECT_TRUE(s.text.starts_with(head)) << s.name << " does not begin with its header line";
    EXPECT_TRUE(s.text.ends_with("\n")) << s.name << " has no closing newline";
  }
}

bool In(uint32_t type, std::initializer_list<uint32_t> types) {
  for (uint32_t t : types)
    if (t == type) return true;
  return false;
}

bool TextType(uint32_t t) {
  return In(t, {oid::kText, oid::kVarchar, oid::kBpchar, oid::kName, oid::kChar});
}

// True iff a value of server type `t` fits a field of the family: as a
// result column, read as the codecs of store/value.h decode it; as a
// parameter, sent as the codec sends it (bytea in binary, which must meet
// a bytea parameter; the rest as text, which the server reads as `t`).
bool Fits(ValueFamily f, uint32_t t, bool column) {
  using enum ValueFamily;
  switch (f) {
    case kOther:
      return true;
    case kText:
      return TextType(t) || In(t, {oid::kJson, oid::kJsonb, oid::kUuid}) ||
             (column && In(t, {oid::kBytea, oid::kNumeric}));
    case kBytes:
      return t == oid::kBytea || (column && (TextType(t) || t == oid::kJsonb));
    case kBool:
      return t == oid::kBool;
    case kInt:
      return In(t, {oid::kInt2, oid::kInt4, oid::kInt8, oid::kOid, oid::kNumeric}) ||
             (!column && In(t, {oid::kFloat4, oid::kFloat8}));
    case kFloat:
      return In(t, {oid::kFloat4, oid::kFloat8, oid::kNumeric});
    case kTime:
      return In(t, {oid::kTimestamptz, oid::kTimestamp});
    case kDate:
      return t == oid::kDate;
    case kJson:
      return TextType(t) || In(t, {oid::kJson, oid::kJsonb}) || (column && t == oid::kBytea);
    case kAddr:
      return In(t, {oid::kInet, oid::kCidr});
    case kTextList:
      return In(t, {oid::kTextArray, oid::kVarcharArray});
    case kPrefixList:
      return In(t, {oid::kCidrArray, oid::kInetArray});
    case kIntList:
      return In(t, {oid::kInt2Array, oid::kInt4Array, oid::kInt8Array});
  }
  return false;
}

std::string_view FamilyName(ValueFamily f) {
  static constexpr std::string_view kNames[] = {
      "other", "text", "bytes",   "bool",      "integer",     "float",       "time",
      "date",  "JSON", "address", "text list", "prefix list", "integer list"};
  return kNames[static_cast<size_t>(f)];
}

using PgConnPtr = std::unique_ptr<PGconn, decltype(&PQfinish)>;
using PgResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

TEST_F(StatementsTest, EveryStatementPreparesAndMatchesItsRecords) {
  KORVEL_REQUIRE_PG();
  // As the schema's owner: PREPARE checks names and types, not grants. The
  // description of a prepared statement is libpq's own, so this test holds
  // the connection itself.
  PgConnPtr pg(PQconnectdb(db().migrate_url.c_str()), &PQfinish);
  ASSERT_EQ(PQstatus(pg.get()), CONNECTION_OK) << PQerrorMessage(pg.get());
  std::map<uint32_t, std::string> type_names;
  {
    PgResultPtr types(PQexec(pg.get(), "SELECT oid, format_type(oid, NULL) FROM pg_type"),
                      &PQclear);
    ASSERT_EQ(PQresultStatus(types.get()), PGRES_TUPLES_OK) << PQerrorMessage(pg.get());
    for (int i = 0; i < PQntuples(types.get()); ++i)
      type_names[std::stoul(PQgetvalue(types.get(), i, 0))] = PQgetvalue(types.get(), i, 1);
  }
  ASSERT_FALSE(AllStatements().empty());
  int i = 0;
  for (const NamedStatement& s : AllStatements()) {
    std::string name = "s" + std::to_string(i++);
    PgResultPtr prep(PQprepare(pg.get(), name.c_str(), std::string(s.text).c_str(), 0, nullptr),
                     &PQclear);
    if (PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
      ADD_FAILURE() << s.name << ": " << PQresultErrorMessage(prep.get());
      continue;
    }
    PgResultPtr d(PQdescribePrepared(pg.get(), name.c_str()), &PQclear);
    ASSERT_EQ(PQresultStatus(d.get()), PGRES_COMMAND_OK) << PQerrorMessage(pg.get());
    int params = PQnparams(d.get()), columns = PQnfields(d.get());
    EXPECT_EQ(params, static_cast<int>(s.params.size()))
        << s.name << ": the server counts " << params << " parameters, its record "
        << s.params.size();
    EXPECT_EQ(columns, static_cast<int>(s.columns.size()))
        << s.name << ": the server returns " << columns << " columns, its row record reads "
        << s.columns.size();
    if (params == static_cast<int>(s.params.size())) {
      for (int p = 0; p < params; ++p) {
        uint32_t t = PQparamtype(d.get(), p);
        EXPECT_TRUE(Fits(s.params[p], t, /*column=*/false))
            << s.name << ": $" << p + 1 << " is " << type_names[t] << ", its field is "
            << FamilyName(s.params[p]);
      }
    }
    if (columns == static_cast<int>(s.columns.size())) {
      for (int c = 0; c < columns; ++c) {
        uint32_t t = PQftype(d.get(), c);
        EXPECT_TRUE(Fits(s.columns[c], t, /*column=*/true))
            << s.name << ": column " << c + 1 << " (" << PQfname(d.get(), c) << ") is "
            << type_names[t] << ", its field is " << FamilyName(s.columns[c]);
      }
    }
  }
}

}  // namespace
}  // namespace korvel::store::db
