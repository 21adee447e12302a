// The typed functions of store/db/users.h: each runs its statement once
// here, so that no caller compiles the statement templates.
#include "store/db/users.h"

#include "store/db/users_sql.h"

namespace korvel::store::db {

Result<User> GetUser(const Context& ctx, DBTX& db, const std::string& args) {
  // The sql:: prefix is needed: inside this body the bare name GetUser means the function itself,
  // not the statement. The Result of Do goes back as it is, so an error reaches the caller
  // unchanged and nothing here retries.
  return Do(ctx, db, sql::GetUser, args);
}

Result<User> GetUserByIdentity(const Context& ctx, DBTX& db, const GetUserByIdentityParams& args) {
  return Do(ctx, db, sql::GetUserByIdentity, args);
}

Result<User> GetVisitorByHomeSub(const Context& ctx, DBTX& db,
                                 const GetVisitorByHomeSubParams& args) {
  return Do(ctx, db, sql::GetVisitorByHomeSub, args);
}

Result<bool> IdentTaken(const Context& ctx, DBTX& db, const IdentTakenParams& args) {
  // The identifier is passed on exactly as the caller spelled it: this body neither trims it nor
  // changes its case.
  return Do(ctx, db, sql::IdentTaken, args);
}

Status InsertUser(const Context& ctx, DBTX& db, const InsertUserParams& args) {
  return Do(ctx, db, sql::InsertUser, args);
}

Status InsertVisitor(const Context& ctx, DBTX& db, const InsertVisitorParams& args) {
  return Do(ctx, db, sql::InsertVisitor, args);
}

Status MarkUserRemoved(const Context& ctx, DBTX& db, const MarkUserRemovedParams& args) {
  return Do(ctx, db, sql::MarkUserRemoved, args);
}

Status InsertUserIdentity(const Context& ctx, DBTX& db, const InsertUserIdentityParams& args) {
  // This and InsertUser are separate statements sent through the caller's db. They stand or fall
  // together only when the caller runs both in one transaction; neither body opens or commits one.
  return Do(ctx, db, sql::InsertUserIdentity, args);
}

Result<std::vector<ListUserIdentitiesRow>> ListUserIdentities(const Context& ctx, DBTX& db,
                                                              const std::string& args) {
  return Do(ctx, db, sql::ListUserIdentities, args);
}

Status DeleteUserIdentities(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteUserIdentities, args);
}

Result<std::vector<ListPeopleRow>> ListPeople(const Context& ctx, DBTX& db,
                                              const std::vector<std::string>& args) {
  // The whole list goes to one statement in one call, not one call per entry. An empty vector gets
  // no early return, so the statement still runs.
  return Do(ctx, db, sql::ListPeople, args);
}

Result<std::vector<std::string>> ListPersonOrgs(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListPersonOrgs, args);
}

Result<std::vector<std::string>> ListIssuerOrgs(const Context& ctx, DBTX& db,
                                                const std::string& args) {
  return Do(ctx, db, sql::ListIssuerOrgs, args);
}

Result<std::vector<std::string>> OutsideTechOrgs(const Context& ctx, DBTX& db,
                                                 const std::string& args) {
  return Do(ctx, db, sql::OutsideTechOrgs, args);
}

Status InsertSession(const Context& ctx, DBTX& db, const InsertSessionParams& args) {
  return Do(ctx, db, sql::InsertSession, args);
}

Result<Session> GetSession(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::GetSession, args);
}

Status TouchSession(const Context& ctx, DBTX& db, const TouchSessionParams& args) {
  // No clock is read here: last_seen is whatever the caller put in the struct, and Time{} if it
  // was left alone.
  return Do(ctx, db, sql::TouchSession, args);
}

Status RevokeSession(const Context& ctx, DBTX& db, const std::string& args) {
  // DeleteUserIdentities, ResetSessionPasskey and DeleteUserPasskeys share this shape, a string in
  // and a Status out. The signature is therefore little help in spotting a wrong statement name,
  // so check the name after sql:: when copying a body.
  return Do(ctx, db, sql::RevokeSession, args);
}

Result<int64_t> RevokeUserSessions(const Context& ctx, DBTX& db, const std::string& args) {
  // Success carries a number, where RevokeSession gives only a Status. A Result holding 0 is still
  // a success, so test for the error before reading the value.
  return Do(ctx, db, sql::RevokeUserSessions, args);
}

Result<int64_t> RevokeKidOrgUserSessions(const Context& ctx, DBTX& db,
                                         const RevokeKidOrgUserSessionsParams& args) {
  return Do(ctx, db, sql::RevokeKidOrgUserSessions, args);
}

Result<std::string> LatestSessionUserByKid(const Context& ctx, DBTX& db, const std::string& args) {
  // Success carries a plain string, not an optional one, so the value itself has no null to test
  // for.
  return Do(ctx, db, sql::LatestSessionUserByKid, args);
}

Status SetSessionPasskey(const Context& ctx, DBTX& db, const SetSessionPasskeyParams& args) {
  return Do(ctx, db, sql::SetSessionPasskey, args);
}

Status ResetSessionPasskey(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::ResetSessionPasskey, args);
}

Status ResetCredSessionPasskeys(const Context& ctx, DBTX& db,
                                const ResetCredSessionPasskeysParams& args) {
  return Do(ctx, db, sql::ResetCredSessionPasskeys, args);
}

Status ResetKidSessionPasskeys(const Context& ctx, DBTX& db,
                               const ResetKidSessionPasskeysParams& args) {
  return Do(ctx, db, sql::ResetKidSessionPasskeys, args);
}

Status ResetOrgSessionPasskeys(const Context& ctx, DBTX& db,
                               const ResetOrgSessionPasskeysParams& args) {
  return Do(ctx, db, sql::ResetOrgSessionPasskeys, args);
}

Status InsertStepUpTicket(const Context& ctx, DBTX& db, const InsertStepUpTicketParams& args) {
  return Do(ctx, db, sql::InsertStepUpTicket, args);
}

Result<StepupTicket> BurnStepUpTicket(const Context& ctx, DBTX& db, const std::string& args) {
  // The ticket comes back from the same call that runs the statement, so the caller needs no
  // separate read to see its fields. Dropping the Result loses both the row and the error.
  return Do(ctx, db, sql::BurnStepUpTicket, args);
}

Status PurgeStepUpTickets(const Context& ctx, DBTX& db, const Time& args) {
  return Do(ctx, db, sql::PurgeStepUpTickets, args);
}

Result<Passkey> GetPasskey(const Context& ctx, DBTX& db, const Bytes& args) {
  // A statement with a single parameter takes the bare value, here the Bytes, and needs no params
  // struct. Adding a second parameter means adding a struct and changing the callers.
  return Do(ctx, db, sql::GetPasskey, args);
}

Status InsertPasskey(const Context& ctx, DBTX& db, const InsertPasskeyParams& args) {
  return Do(ctx, db, sql::InsertPasskey, args);
}

Result<std::vector<ListUserPasskeysRow>> ListUserPasskeys(const Context& ctx, DBTX& db,
                                                          const std::string& args) {
  return Do(ctx, db, sql::ListUserPasskeys, args);
}

Status SetPasskeyCount(const Context& ctx, DBTX& db, const SetPasskeyCountParams& args) {
  return Do(ctx, db, sql::SetPasskeyCount, args);
}

Status SetPasskeyState(const Context& ctx, DBTX& db, const SetPasskeyStateParams& args) {
  return Do(ctx, db, sql::SetPasskeyState, args);
}

Status DeleteUserPasskeys(const Context& ctx, DBTX& db, const std::string& args) {
  return Do(ctx, db, sql::DeleteUserPasskeys, args);
}

}  // namespace korvel::store::db
