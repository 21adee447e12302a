// The typed functions of store/db/orgs.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/orgs.h"

#include "store/db/orgs_sql.h"

namespace korvel::store::db {

// Runs the statements declared in orgs_sql.h, one per function, on the connection or transaction
// the caller passes in. Do takes the statement constant, whose type fixes whether a row, a list, a
// count or a bare status comes back. Nothing is cached or retried here, and no function opens a
// transaction. Callers that need several writes to stand or fall together, such as replacing the
// current trust document, must therefore pass the same transaction to each call.
Result<Org> GetOrg(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetOrg, args);
}

Status InsertOrg(const Context& ctx, DBTX& db, const InsertOrgParams& args) {
  return Do(ctx, db, sql::InsertOrg, args);
}

Status SetOrgAnchor(const Context& ctx, DBTX& db, const SetOrgAnchorParams& args) {
  return Do(ctx, db, sql::SetOrgAnchor, args);
}

Status SetOrgDisplayName(const Context& ctx, DBTX& db, const SetOrgDisplayNameParams& args) {
  return Do(ctx, db, sql::SetOrgDisplayName, args);
}

Status SetOrgStatus(const Context& ctx, DBTX& db, const SetOrgStatusParams& args) {
  return Do(ctx, db, sql::SetOrgStatus, args);
}

Result<int64_t> SetOrgV4Prefix(const Context& ctx, DBTX& db, const SetOrgV4PrefixParams& args) {
  // A count of 0 is no error: the org already has a range, or no such row is visible. Callers must
  // check the number as well as the Result.
  return Do(ctx, db, sql::SetOrgV4Prefix, args);
}

Result<std::vector<ListOrgSettingsRow>> ListOrgSettings(const Context& ctx, DBTX& db,
                                                        const std::string& args) {
  return Do(ctx, db, sql::ListOrgSettings, args);
}

Status SetOrgSetting(const Context& ctx, DBTX& db, const SetOrgSettingParams& args) {
  return Do(ctx, db, sql::SetOrgSetting, args);
}

Result<std::vector<ListPrefixesRow>> ListPrefixes(const Context& ctx, DBTX& db,
                                                  const std::string& args) {
  return Do(ctx, db, sql::ListPrefixes, args);
}

Status InsertPrefix(const Context& ctx, DBTX& db, const InsertPrefixParams& args) {
  return Do(ctx, db, sql::InsertPrefix, args);
}

Status InitGeneration(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::InitGeneration, args);
}

Result<int64_t> GetGeneration(const Context& ctx, DBTX& db, const std::string& args) {
  // An org without a generation row yields the no-rows error, not 0; 0 is what InitGeneration
  // stores.
  return Do(ctx, db, sql::GetGeneration, args);
}

Result<int64_t> BumpGeneration(const Context& ctx, DBTX& db, const std::string& args) {
  // This only updates, so InitGeneration must have made the row before; otherwise the result is
  // the no-rows error.
  return Do(ctx, db, sql::BumpGeneration, args);
}

Result<GetDocGenRow> GetDocGen(const Context& ctx, DBTX& db, const GetDocGenParams& args) {
  return Do(ctx, db, sql::GetDocGen, args);
}

Result<std::vector<ListDocGensRow>> ListDocGens(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListDocGens, args);
}

Result<int64_t> UpsertDocGen(const Context& ctx, DBTX& db, const UpsertDocGenParams& args) {
  // Unlike the org generation, this needs no earlier call: the first upsert creates the row.
  return Do(ctx, db, sql::UpsertDocGen, args);
}

Result<GetCurrentTrustDocRow> GetCurrentTrustDoc(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::GetCurrentTrustDoc, args);
}

Result<GetCurrentTrustSinceRow> GetCurrentTrustSince(const Context& ctx, DBTX& db,
                                                     const std::string& args) {
  return Do(ctx, db, sql::GetCurrentTrustSince, args);
}

Result<GetTrustDocRow> GetTrustDoc(const Context& ctx, DBTX& db, const GetTrustDocParams& args) {
  return Do(ctx, db, sql::GetTrustDoc, args);
}

Result<int64_t> GetMaxTrustEpoch(const Context& ctx, DBTX& db, const std::string& args) {
  // An aggregate returns a row even for an org without documents, so that case is the value -1 and
  // not a no-rows error.
  return Do(ctx, db, sql::GetMaxTrustEpoch, args);
}

Status InsertTrustDoc(const Context& ctx, DBTX& db, const InsertTrustDocParams& args) {
  return Do(ctx, db, sql::InsertTrustDoc, args);
}

Status SupersedeCurrentTrustDoc(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::SupersedeCurrentTrustDoc, args);
}

Status PromoteTrustDoc(const Context& ctx, DBTX& db, const PromoteTrustDocParams& args) {
  return Do(ctx, db, sql::PromoteTrustDoc, args);
}

}  // namespace korvel::store::db
