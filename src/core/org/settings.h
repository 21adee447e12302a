// Org settings: the readers every operation decides by (stored and
// effective settings, typed lookups with fallbacks, discoverability), the
// role and browser-level ranks, and the write path of a single setting
// (the steps of a set, and the reset, under the org row lock, with the
// optional compare-and-set on the security settings' version and the
// Owner-loosens rule). The tables are
// built once before first use and never change; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/role.h"
#include "settings/postures.h"

namespace korvel::store {
class Tx;
}

namespace korvel::core {

struct Core;

// Key to raw JSON value.
using SettingsMap = settings::StoredMap;

// The org's stored settings, without defaults.
Result<SettingsMap> RawSettings(const Context& ctx, store::Tx& tx);
// The org's effective settings under its posture.
Result<SettingsMap> Settings(const Context& ctx, store::Tx& tx);

// The value as a duration; the fallback when missing, not a JSON text or
// not a duration. Zero and negative durations are answered as they are.
Duration SettingDuration(const SettingsMap& m, std::string_view key, Duration fallback);
// The value as an integer; the fallback when missing, not a JSON integer,
// or 0 or less.
int64_t SettingInt(const SettingsMap& m, std::string_view key, int64_t fallback);
// True for the only org of an instance; else the discoverable setting.
bool Discoverable(const SettingsMap& m, int64_t orgs);
Result<bool> OrgDiscoverable(Core& c, const Context& ctx, const OrgID& org);

// off 0, view 1, admin 2, full 3; anything else 0.
int BrowserLevel(std::string_view level);

// Whether org set takes the key, and whether only an Owner sets it.
bool OrgSetTakes(std::string_view key);
bool OwnerOnlySetting(std::string_view key);

// The settings a new org is born with, as (key, JSON value), in table order.
const std::vector<std::pair<std::string, std::string>>& CreationSettings();

// One setting to write: its key, its value as JSON text and, when not
// empty, the settings version the writer read (the compare-and-set). Views,
// read during the call only.
struct SettingWrite {
  std::string_view key;
  std::string_view value;
  std::string_view version;
};

struct SettingChange {
  std::string old_text;
  std::string new_text;
};
struct SettingReset {
  std::string old_text;
  std::string new_text;
  bool changed = false;
};

// The steps of one org set, which the verb (core/orgops/org_set.h) runs
// in this order with the steps of the folders above between them:
// PreCheckOrgSetting before any transaction; then, inside one org
// transaction, openSettingChange, (a default zone's check), checkRequireSSO
// for require_sso, writeOrgSetting (tech_mintable goes to the tags
// instead), (the outside-local switch) and closeSettingChange. Values are
// JSON texts.

// The checks before any transaction (version may be empty); the value to
// store, possibly rewritten.
Result<std::string> PreCheckOrgSetting(const Context& ctx, Core& c, std::string_view key,
                                       std::string_view value, std::string_view version);
// Locks the org row, compares the version and refuses an Admin's loosening
// of an Owner-loosened security setting; the old display text.
Result<std::string> openSettingChange(const Context& ctx, store::Tx& tx, const OrgID& org,
                                      std::string_view key, std::string_view value,
                                      std::string_view version, bool is_owner);
// require_sso is true or false, and true needs an SSO provider; the value
// to store.
Result<std::string> checkRequireSSO(const Context& ctx, store::Tx& tx, const OrgID& org,
                                    std::string_view value);
// Writes the setting's row.
Status writeOrgSetting(const Context& ctx, store::Tx& tx, const OrgID& org, std::string_view key,
                       std::string_view value);
// The display text of a stored value of the key.
std::string SettingShown(std::string_view key, std::string_view value);
// Bumps the org's generation and writes the "org.set" audit line; the new
// display text.
Result<std::string> closeSettingChange(const Context& ctx, store::Tx& tx, std::string_view actor,
                                       std::string_view key, std::string_view value);

// Drops the org's own value of a posture-following setting.
Result<SettingReset> ResetOrgSetting(Core& c, const Context& ctx, const OrgID& org,
                                     std::string_view key, std::string_view actor,
                                     std::string_view version, bool is_owner);

// Locks the org row for the rest of the transaction; no row: the no-rows error.
Status lockSettings(const Context& ctx, store::Tx& tx, const OrgID& org);
// An empty version passes; otherwise it must be the stored settings' version.
Status versionCAS(const Context& ctx, store::Tx& tx, std::string_view version);
// lockSettings then versionCAS, for operations that change a security
// setting inside their own transaction.
Status LockSecuritySettings(const Context& ctx, store::Tx& tx, const OrgID& org,
                            std::string_view version);

}  // namespace korvel::core
