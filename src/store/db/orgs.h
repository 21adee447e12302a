// The orgs query file: an org's row, settings and prefixes, the org generation,
// the per-device document generations and the org's trust documents. Each
// statement is one typed function, written at build time from its text in
// store/db/orgs_sql.h; nothing else is kept, so thread-safety is the
// executor's.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "base/json.h"
#include "base/org_status.h"
#include "base/timefmt.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/models_orgs.h"
#include "store/db/params.h"

namespace korvel::store::db {

// Carries the arguments and rows of the org queries as plain structs, described to Boost so that
// generic code can walk their members. In the parameter structs the described order is the order
// of the placeholders $1, $2 and so on, and in the row structs it is the order of the selected
// columns. A member added, dropped or moved must therefore change in the struct, its description
// and the SQL text together. Row structs compare by value.
struct InsertOrgParams {
  std::string id;
  // Unique among orgs: a handle already held is refused by the orgs_handle index.
  std::string handle;
  std::string display_name;
  // Also unique among orgs, by the orgs_v6_prefix index.
  IPPrefix v6_prefix;
  // Left empty, the column stays NULL, which lets SetOrgV4Prefix fill it in later.
  std::optional<IPPrefix> v4_prefix;
  std::string render_profile;
};
BOOST_DESCRIBE_STRUCT(InsertOrgParams, (),
                      (id, handle, display_name, v6_prefix, v4_prefix, render_profile))

struct SetOrgAnchorParams {
  std::string id;
  // An empty value clears the anchor.
  std::optional<std::string> anchor_kid;
};
BOOST_DESCRIBE_STRUCT(SetOrgAnchorParams, (), (id, anchor_kid))

struct SetOrgDisplayNameParams {
  std::string id;
  std::string display_name;
};
BOOST_DESCRIBE_STRUCT(SetOrgDisplayNameParams, (), (id, display_name))

struct SetOrgStatusParams {
  OrgID id;
  OrgStatus status{};
};
BOOST_DESCRIBE_STRUCT(SetOrgStatusParams, (), (id, status))

struct SetOrgV4PrefixParams {
  std::string id;
  // An empty value on an org without a range still matches the row and counts 1, yet leaves the
  // range open.
  std::optional<IPPrefix> v4_prefix;
};
BOOST_DESCRIBE_STRUCT(SetOrgV4PrefixParams, (), (id, v4_prefix))

struct SetOrgSettingParams {
  OrgID org_id;
  std::string key;
  // Raw JSON text, so a string value carries its own double quotes: "24h" with the quotes, not the
  // bare word.
  json::RawJson value;
};
BOOST_DESCRIBE_STRUCT(SetOrgSettingParams, (), (org_id, key, value))

struct ListOrgSettingsRow {
  std::string key;
  json::RawJson value;
  bool operator==(const ListOrgSettingsRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListOrgSettingsRow, (), (key, value))

struct InsertPrefixParams {
  OrgID org_id;
  IPPrefix prefix;
  // Names the use of the range, such as site:a; DeletePrefixByPurpose finds rows by it.
  std::string purpose;
};
BOOST_DESCRIBE_STRUCT(InsertPrefixParams, (), (org_id, prefix, purpose))

struct ListPrefixesRow {
  IPPrefix prefix;
  std::string purpose;
  bool operator==(const ListPrefixesRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListPrefixesRow, (), (prefix, purpose))

struct GetDocGenParams {
  OrgID org_id;
  std::string device_id;
  std::string kind;
};
BOOST_DESCRIBE_STRUCT(GetDocGenParams, (), (org_id, device_id, kind))

struct GetDocGenRow {
  int64_t gen = 0;
  std::string fp;
  bool operator==(const GetDocGenRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetDocGenRow, (), (gen, fp))

struct UpsertDocGenParams {
  OrgID org_id;
  std::string device_id;
  std::string kind;
  // There is no gen beside it, because the statement works out the number itself and returns it.
  std::string fp;
};
BOOST_DESCRIBE_STRUCT(UpsertDocGenParams, (), (org_id, device_id, kind, fp))

struct ListDocGensRow {
  std::string device_id;
  std::string kind;
  std::string fp;
  Time updated_at{};
  bool operator==(const ListDocGensRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(ListDocGensRow, (), (device_id, kind, fp, updated_at))

struct GetCurrentTrustDocRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  bool operator==(const GetCurrentTrustDocRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCurrentTrustDocRow, (), (epoch, envelope, controller_id))

struct GetCurrentTrustSinceRow {
  int64_t epoch = 0;
  // Read without the envelope, so asking when the current document last changed does not fetch its
  // bytes.
  Time updated_at{};
  bool operator==(const GetCurrentTrustSinceRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetCurrentTrustSinceRow, (), (epoch, updated_at))

struct GetTrustDocRow {
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  // Needed here because a lookup by epoch finds a document in whatever state it is, while
  // GetCurrentTrustDoc filters on the state.
  std::string state;
  bool operator==(const GetTrustDocRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(GetTrustDocRow, (), (epoch, envelope, controller_id, state))

struct InsertTrustDocParams {
  OrgID org_id;
  // Unique within the org and checked by the table: a repeated epoch and a negative one such as -2
  // are both refused.
  int64_t epoch = 0;
  Bytes envelope;
  std::string controller_id;
  // The table accepts current, staged and superseded among others it may list, and refuses a text
  // outside its list, such as old.
  std::string state;
};
BOOST_DESCRIBE_STRUCT(InsertTrustDocParams, (), (org_id, epoch, envelope, controller_id, state))

// The org row.
Result<Org> GetOrg(const Context& ctx, DBTX& db, const NamedOrg& args);

// The org's id must already have its directory row, or the foreign key orgs_id_fkey refuses the
// insert.
Status InsertOrg(const Context& ctx, DBTX& db, const InsertOrgParams& args);

Status SetOrgAnchor(const Context& ctx, DBTX& db, const SetOrgAnchorParams& args);

Status SetOrgDisplayName(const Context& ctx, DBTX& db, const SetOrgDisplayNameParams& args);

Status SetOrgStatus(const Context& ctx, DBTX& db, const SetOrgStatusParams& args);

// Returns 1 when the range was stored and 0 when nothing changed; a range once set is not
// replaced.
Result<int64_t> SetOrgV4Prefix(const Context& ctx, DBTX& db, const SetOrgV4PrefixParams& args);

// Settings and prefixes.
Result<std::vector<ListOrgSettingsRow>> ListOrgSettings(const Context& ctx, DBTX& db,
                                                        const std::string& args);

// Inserts the key or overwrites its value, so repeating a call is harmless.
Status SetOrgSetting(const Context& ctx, DBTX& db, const SetOrgSettingParams& args);

Result<std::vector<ListPrefixesRow>> ListPrefixes(const Context& ctx, DBTX& db,
                                                  const std::string& args);

// Refuses a range that overlaps one the org already holds, even under another purpose.
Status InsertPrefix(const Context& ctx, DBTX& db, const InsertPrefixParams& args);

// The org generation.
Status InitGeneration(const Context& ctx, DBTX& db, const std::string& args);

Result<int64_t> GetGeneration(const Context& ctx, DBTX& db, const std::string& args);

// The wall clock at the statement, not the transaction's start: a bump late
// in a long transaction still reflects the time of the bump.
Result<int64_t> BumpGeneration(const Context& ctx, DBTX& db, const std::string& args);

// Document generations.
Result<GetDocGenRow> GetDocGen(const Context& ctx, DBTX& db, const GetDocGenParams& args);

Result<std::vector<ListDocGensRow>> ListDocGens(const Context& ctx, DBTX& db,
                                                const std::string& args);

// Returns the generation now stored. It rises on each call, even when fp is the same as before.
Result<int64_t> UpsertDocGen(const Context& ctx, DBTX& db, const UpsertDocGenParams& args);

// Trust documents.
Result<GetCurrentTrustDocRow> GetCurrentTrustDoc(const Context& ctx, DBTX& db, const OrgID& args);

Result<GetCurrentTrustSinceRow> GetCurrentTrustSince(const Context& ctx, DBTX& db,
                                                     const std::string& args);

Result<GetTrustDocRow> GetTrustDoc(const Context& ctx, DBTX& db, const OrgAndEpoch& args);

// The highest epoch in any state, or -1 for none, so adding one gives 0 for an org's first
// document.
Result<int64_t> GetMaxTrustEpoch(const Context& ctx, DBTX& db, const std::string& args);

Status InsertTrustDoc(const Context& ctx, DBTX& db, const InsertTrustDocParams& args);

// Call this before PromoteTrustDoc in the same transaction, since a second current document is
// refused even for a moment.
Status SupersedeCurrentTrustDoc(const Context& ctx, DBTX& db, const std::string& args);

Status PromoteTrustDoc(const Context& ctx, DBTX& db, const OrgAndEpoch& args);

}  // namespace korvel::store::db

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::ListOrgSettingsRow>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::store::db::ListPrefixesRow>);
