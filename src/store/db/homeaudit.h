// The home-approval audit's reads: who works outside their home org (by the
// rows that say so) and which device keys a person has in one org's scope. The
// instance read needs no scope (users and person_orgs carry no row security);
// the others run in the named org's transaction. Each statement is one typed
// function, written at build time from its text in homeaudit_sql.h.
#pragma once

#include <boost/describe.hpp>
#include <string>

#include "base/home_ask_kind.h"
#include "store/conn.h"
#include "store/db/enum_text_codec.h"
#include "store/db/id_codec.h"
#include "store/db/params.h"

namespace korvel::store::db {

// org_id is an org as named: it is also an answered approval's audience,
// and the audit skips a text that names no org held here rather than failing.
struct HomeAuditTargetRow {
  std::string source;  // "role", "answered", "outside-tech" or "outside-admin"
  NamedOrg org_id;
  std::string home_org;
  std::string user_id;
  bool operator==(const HomeAuditTargetRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeAuditTargetRow, (), (source, org_id, home_org, user_id))

struct HomeAuditKeyRow {
  HomeAskKind kind{};
  std::string kid;
  bool operator==(const HomeAuditKeyRow&) const = default;
};
BOOST_DESCRIBE_STRUCT(HomeAuditKeyRow, (), (kind, kid))

// Every person in an org other than their home org.
Result<std::vector<HomeAuditTargetRow>> HomeAuditRoleTargets(const Context& ctx, DBTX& db);

// The org's rows naming an outside person: the answers it gave as a home
// (org = the asking org, home = itself), its outside tech devices and its
// locally approved outside admin and tech devices.
Result<std::vector<HomeAuditTargetRow>> HomeAuditOrgTargets(const Context& ctx, DBTX& db,
                                                            const std::string& args);

// A person's device keys in the scope's org, once per kind, ordered by kind
// then key.
Result<std::vector<HomeAuditKeyRow>> HomeAuditKeys(const Context& ctx, DBTX& db,
                                                   const OrgAndUser& args);

// A visitor's device keys in the org whose home is on another controller,
// with the kinds of the signed answers kept for them, ordered by kind then key.
Result<std::vector<HomeAuditKeyRow>> HomeAuditElsewhereKeys(const Context& ctx, DBTX& db,
                                                            const OrgAndUser& args);

}  // namespace korvel::store::db
