// Session resolution: whether a session token, used with a device key, may
// act in an org, and with which roles and device approval; plus the session
// length per org and the admin-device status (an outside person's from their
// home) that resolution and the account view rest on, and the texts that
// explain a revoked or unapproved key. Safe from any thread; every call runs
// its own short transactions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/admin_device_verdict.h"
#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/role.h"
#include "base/timefmt.h"
#include "core/identity/session_id.h"
#include "core/org/settings.h"

namespace korvel::store::db {
struct Session;
struct User;
}  // namespace korvel::store::db

namespace korvel::core {

struct Core;

struct SessionPrincipal {
  PersonID UserID;
  std::optional<OrgID> HomeOrg;
  KeyID Kid;                // the session's key: the one that signed
  std::vector<Role> Roles;  // no repeats
  bool DeviceApproved = false;
  std::vector<std::string> AMR;
  bool SSO = false;
  std::string SSOIssuer;  // both set only when the row has both
  std::string SSOSubject;
};

// "refused by policy: <sentinel>: <sentence>", matching kErrRefused and the
// sentinel.
Error sessionRefused(const Error& sentinel, std::string_view sentence);

// The session row of token and its person, read in one unscoped
// transaction; any failure is the read's error.
Status readSession(Core& c, const Context& ctx, std::string_view token, store::db::Session& s,
                   store::db::User& u);

// The principal of the token signed by kid in org, or the refusal. Moves the
// session's last use to now only when every check passed. kid and org are
// the request's, none where its text isn't of the form: such a key or org is
// not the session's, refused where the checks below come to it. The
// principal's ids are the session's, read and checked here once.
Result<SessionPrincipal> ResolveSession(Core& c, const Context& ctx, std::string_view token,
                                        const std::optional<KeyID>& kid,
                                        const std::optional<OrgID>& org);

// A session's lifetime and idle limit: the access settings', or 16 h each
// while the control role has set none.
Duration sessionTTL(const Core& c);
Duration idleTTL(const Core& c);

// The org's session length from its settings: unset 16 h, unreadable or not
// positive 4 h, never more than 16 h.
Duration sessionLengthOf(const SettingsMap& m);

struct SessionEnd {
  Time end{};
  std::optional<Error> refusal;  // set once the session is past its length here
};
// When the session stops acting in org (the shorter of the org's and the
// home's length); the error is a hard failure (home settings unreadable).
Result<SessionEnd> sessionEndsIn(Core& c, const Context& ctx, const OrgID& org,
                                 const std::optional<OrgID>& home, const SettingsMap& org_settings,
                                 const store::db::Session& s);
// The hard error if any, else the length refusal, else Ok.
Status sessionTooOld(Core& c, const Context& ctx, const OrgID& org,
                     const std::optional<OrgID>& home, const SettingsMap& org_settings,
                     const store::db::Session& s);

// In the calls below, org is the org acted in as the caller names it: a
// request may name one that isn't of the form, which the store refuses as no
// org, so each answers it as it answers an unknown org. home is the
// person's home org (none: they have none); org or none means a person of
// org itself.

// The key's admin-device verdict for the person in org. org as named: sign-in
// asks it of the org its request names, whose form nothing checked before;
// such a text holds no row, and an outside person's answer then still comes
// from their home. A home's word other than the verdict's texts is kNone.
Result<AdminDeviceVerdict> adminDeviceStatus(Core& c, const Context& ctx, const NamedOrg& org,
                                             const std::optional<OrgID>& home, const KeyID& kid,
                                             const PersonID& user_id);
// Why the key is revoked for the person in org (the device_revoked sentence);
// org as adminDeviceStatus takes it.
std::string deviceRevokedMsg(Core& c, const Context& ctx, const NamedOrg& org,
                             const std::optional<OrgID>& home, const KeyID& kid,
                             const PersonID& user_id);
// kPending turned into kExpired once the org's row has lapsed.
AdminDeviceVerdict expiredIfStale(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                                  AdminDeviceVerdict status);
// The home's own verdict on the key (for messages only): the carried or
// signed answer where that decides, else the home org's status for itself;
// "none" when the person's home can't be completed. org as deviceRevokedMsg,
// its one caller, takes it.
std::string homeAdminStatus(Core& c, const Context& ctx, const NamedOrg& org, const OrgID& home,
                            const KeyID& kid, const PersonID& user_id);
// Whether the org's own row for the key is the person's and says "revoked"
// (errors count as no).
bool ownAdminDeviceRevoked(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                           const PersonID& user_id);
// Why a privileged write (or its dry run) from this key is refused in org:
// the key isn't an approved admin device there.
std::string NotApprovedDevice(Core& c, const Context& ctx, const OrgID& org,
                              const std::optional<OrgID>& home, const KeyID& kid,
                              const PersonID& user_id);
// The advice to sign in to the home org once on this device.
std::string signInHomeFirst(Core& c, const Context& ctx, const OrgID& home);
// Records the first use of an outside person's approved key in org (audit
// and notice once); a failure is ignored.
void noteOutsideDevice(Core& c, const Context& ctx, const OrgID& org, const KeyID& kid,
                       const PersonID& user_id, const OrgID& home);

}  // namespace korvel::core
