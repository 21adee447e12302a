/*
 * Checks an API key presented with a request, records its use, and retires keys that are past
 * their time. AuthenticateKey parses the token, finds the org that owns it, then judges the key
 * inside a transaction bound to that org and returns either a KeyCaller or a typed refusal.
 * RecordKeyUse takes that KeyCaller afterwards to count the call. keysFollowCreators suspends keys
 * whose creator no longer qualifies, and authentication runs it too when it meets such a key.
 * ExpireAPIKeys is the per-org sweep; authentication compares the times itself, so a key past its
 * expiry is refused even before the sweep has marked it.
 */
#include "core/people/apikeys.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>

#include "apikey/apikey.h"
#include "base/ip.h"
#include "base/sha256.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "core/service/audit.h"
#include "store/db/apikeys.h"
#include "store/store.h"

namespace korvel::core {
namespace db = store::db;

namespace {

using namespace std::chrono_literals;
// An upper bound checked at use: a key whose stored expiry lies 91 days ahead is refused as
// invalid, even with the right secret.
constexpr auto kMaxKeyLife = std::chrono::days(90);
constexpr std::string_view kCheckActor = "system:api-key-check";
constexpr std::string_view kExpiryActor = "system:api-key-expiry";

// Builds the message for people and attaches a KeyRefusal payload, which AsKeyRefusal looks for to
// tell a refusal from a store error. Status 401 means the key itself is not accepted; 403 means
// the key was recognised but this call is not allowed.
Error refusal(int status, std::string_view type, std::string_view detail) {
  return Error::Typed(fmt::format("api key: {}: {}", type, detail),
                      KeyRefusal{status, std::string(type), std::string(detail)});
}
Error invalidKey() { return refusal(401, "invalid-key", "the key is not valid"); }
Error keyExpired() {
  return refusal(401, "key-expired",
                 "the key has expired: rotate it (korvel api-key rotate) for a new one");
}
Error keyRevoked() { return refusal(401, "key-revoked", "the key was revoked"); }
Error keySuspended() {
  return refusal(401, "key-suspended",
                 "the key is suspended: its creator left the org or lost Admin; another Admin "
                 "brings it back by rotating it");
}
Error ipNotAllowed() {
  return refusal(403, "ip-not-allowed", "the key may not be used from this address");
}
Error missingScope() {
  return refusal(403, "missing-scope", "the key does not hold the scope this call needs");
}
Error writeKeysOff() {
  return refusal(403, "write-keys-off",
                 "write keys are off in this org: only its Owner turns api_write_keys on");
}

// The SHA-256 of the key prefix alone: what an unknown key is compared with,
// so that it costs the same hash work as a known one.
const Digest& dummyHash() {
  static const Digest d = Sha256(apikey::kPrefix);
  return d;
}
// The result is dropped on purpose; the call is made for the time it takes.
void burnHash(std::string_view token) { (void)apikey::Matches(token, dummyHash()); }

// Setting values are compared as JSON text, so the quotes are part of the match. An org without
// this setting does not keep the keys.
Result<bool> creatorLeftKeep(const Context& ctx, store::Tx& tx) {
  SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
  auto it = m.find("api_key_creator_left");
  return it != m.end() && it->second == R"("keep")";
}

// Tests run in order and stop early: a key marked to survive its creator needs no query, and the
// org setting is read only when the creator no longer holds Admin.
Result<bool> creatorLeft(const Context& ctx, store::Tx& tx, const db::GetAPIKeyRow& k) {
  if (k.survives_creator) return false;
  bool holds =
      KORVEL_TRY(db::CreatorHoldsAdmin(ctx, tx, {.org_id = tx.Org(), .user_id = k.created_by}));
  if (holds) return false;
  bool keep = KORVEL_TRY(creatorLeftKeep(ctx, tx));
  return !keep;
}

bool holdsWriteScope(const std::vector<std::string>& scopes) {
  return std::ranges::any_of(scopes, [](const std::string& s) {
    return std::ranges::find(apikey::kWriteScopes, s) != std::end(apikey::kWriteScopes);
  });
}

Status keyUsed(const Context& ctx, store::Tx& tx, IPAddr client, Time now,
               const db::GetAPIKeyRow& k) {
  // Without a usable address nothing is written, so the last-used time does not move either.
  if (!client.valid()) return Ok();
  std::string ip = client.String();
  // Comparing with the last address avoids a flag lookup on repeated calls from one place. The
  // lookup then keeps the audit entry to one per address: for calls from A, B, then A again, the
  // third differs from the last address B, but A's flag is found and nothing new is logged. A
  // key's first use counts as a new address.
  if (!k.last_used_ip || *k.last_used_ip != client) {
    bool flagged = KORVEL_TRY(db::HasAPIKeyFlag(
        ctx, tx, {.org_id = k.org_id, .key_id = k.id, .kind = "new-ip", .detail = ip}));
    if (!flagged) {
      KORVEL_TRY(db::UpsertAPIKeyFlag(
          ctx, tx, {.org_id = k.org_id, .key_id = k.id, .kind = "new-ip", .detail = ip}));
      Audit(ctx, tx, "key:" + k.id, "api-key.new-ip", "api_key:" + k.id,
            std::map<std::string, std::string>{{"ip", ip}, {"creator", k.created_by}});
    }
  }
  return db::TouchAPIKey(ctx, tx,
                         {.org_id = k.org_id, .id = k.id, .column3 = now, .column4 = client});
}

}  // namespace

bool KeyCaller::Has(std::string_view scope) const {
  return std::ranges::find(Scopes, scope) != Scopes.end();
}

const KeyRefusal* AsKeyRefusal(const Error& e) { return As<KeyRefusal>(e); }

// Works on the whole org, not one key, and within the caller's transaction, so the suspensions,
// flags and returned ids stand or fall with it. An empty list means either that the org keeps such
// keys or that none needed suspending.
Result<std::vector<std::string>> keysFollowCreators(const Context& ctx, store::Tx& tx,
                                                    std::string_view actor,
                                                    std::string_view reason) {
  if (KORVEL_TRY(creatorLeftKeep(ctx, tx))) return std::vector<std::string>{};
  auto rows = KORVEL_TRY(db::SuspendOrphanedKeys(ctx, tx, tx.OrgText()));
  std::vector<std::string> ids;
  for (const db::SuspendOrphanedKeysRow& r : rows) {
    KORVEL_TRY(db::UpsertAPIKeyFlag(
        ctx, tx, {.org_id = tx.Org(), .key_id = r.id, .kind = "creator-left", .detail = ""}));
    Audit(ctx, tx, actor, "api-key.suspend", "api_key:" + r.id,
          std::map<std::string, std::string>{{"name", r.name},
                                             {"kind", r.kind},
                                             {"reason", "creator-left"},
                                             {"creator", r.created_by},
                                             {"why", std::string(reason)}});
    ids.push_back(r.id);
  }
  return ids;
}

Result<KeyCaller> AuthenticateKey(Core& c, const Context& ctx, std::string_view token,
                                  std::string_view client_ip, std::string_view scope) {
  std::optional<std::string> id = apikey::Parse(token);
  if (!id) return std::unexpected(invalidKey());

  std::string org;
  // The org is not known until the key's row is found, so this lookup cannot run inside an org's
  // transaction.
  Status found = c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    org = KORVEL_TRY(db::APIKeyOrg(ctx, tx, *id));
    return Ok();
  });
  if (!found) {
    burnHash(token);
    if (Is(found.error(), store::kErrNoRows)) return std::unexpected(invalidKey());
    return std::unexpected(found.error());
  }
  Time now = Clock(c);
  IPAddr client = apikey::Client(client_ip);

  // Refusals leave the transaction through this variable instead of as an error, because an error
  // would undo the suspension written along the way.
  std::optional<Error> held;
  KeyCaller out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    Result<db::GetAPIKeyRow> row = db::GetAPIKey(ctx, tx, {.org_id = tx.Org(), .id = *id});
    // The key can vanish between the two transactions, so a missing row here is answered like an
    // unknown key.
    if (!row) {
      if (!Is(row.error(), store::kErrNoRows)) return std::unexpected(row.error());
      burnHash(token);
      held = invalidKey();
      return Ok();
    }
    const db::GetAPIKeyRow& k = *row;
    auto life = std::chrono::duration_cast<Time::duration>(kMaxKeyLife);
    // The secret is compared first, so a caller without it learns nothing about the key's state.
    // The first match decides: a key both revoked and expired is reported as revoked. Both time
    // limits are inclusive, so a key expiring at 12:00:00 is refused at exactly 12:00:00, while
    // one with a future revoke_at still works until then.
    if (!apikey::Matches(token, k.secret_sha256))
      held = invalidKey();
    else if (k.state == APIKeyState::kRevoked || (k.revoke_at && now >= *k.revoke_at))
      held = keyRevoked();
    else if (k.state == APIKeyState::kExpired || now >= k.expires_at)
      held = keyExpired();
    else if (k.state == APIKeyState::kSuspended)
      held = keySuspended();
    else if (k.expires_at > now + life)
      held = invalidKey();
    else if (KORVEL_TRY(creatorLeft(ctx, tx, k))) {
      // Suspends the org's other orphaned keys as well, so they need not wait for their own next
      // use.
      KORVEL_TRY(
          keysFollowCreators(ctx, tx, kCheckActor,
                             "the key's creator no longer holds Owner or Admin (checked at use)"));
      held = keySuspended();
    } else if (!apikey::Allowed(k.ip_allow, client) ||
               (apikey::NeedsIPs(k.scopes) && k.ip_allow.empty()))
      held = ipNotAllowed();
    else if (holdsWriteScope(k.scopes))
      held = writeKeysOff();
    else if (!scope.empty() && std::ranges::find(k.scopes, scope) == k.scopes.end())
      held = missingScope();
    if (held) return Ok();  // commit what was done (a suspension stays)
    out = KeyCaller{.Org = k.org_id.Text(),
                    .ID = k.id,
                    .Name = k.name,
                    .Kind = k.kind,
                    .Scopes = k.scopes,
                    .CreatedBy = k.created_by,
                    .ExpiresAt = k.expires_at};
    return keyUsed(ctx, tx, client, now, k);
  }));
  if (held) return std::unexpected(*held);
  return out;
}

Status RecordKeyUse(Core& c, const Context& ctx, std::string_view route, int status,
                    std::string_view client_ip, const KeyCaller& k) {
  IPAddr client = apikey::Client(client_ip);
  // Calls without a usable address are still counted, under the unspecified address.
  if (!client.valid()) client = *IPAddr::Parse("::");
  // Usage is bucketed by the hour: calls at 14:05 and 14:59 both carry 14:00.
  Time hour = std::chrono::floor<std::chrono::hours>(Clock(c));
  return c.DB->InOrg(ctx, k.Org, [&](store::Tx& tx) -> Status {
    return db::BumpAPIKeyUsage(ctx, tx,
                               {.org_id = tx.Org(),
                                .key_id = k.ID,
                                .hour = hour,
                                .route = std::string(route),
                                .status = status,
                                .column6 = client});
  });
}

Result<int64_t> ExpireAPIKeys(Core& c, const Context& ctx, const OrgID& org) {
  int64_t moved = 0;
  Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    moved = 0;
    Time now = Clock(c);
    auto rows = KORVEL_TRY(db::ExpireAPIKeys(ctx, tx, {.org_id = org, .column2 = now}));
    for (const db::ExpireAPIKeysRow& r : rows) {
      // One sweep returns two kinds of rows, and the new state tells them apart: revoked for a key
      // replaced by rotation, otherwise expired. Both count towards the returned total.
      bool revoked = r.state == APIKeyState::kRevoked;
      Audit(ctx, tx, kExpiryActor, revoked ? "api-key.revoke" : "api-key.expire", "api_key:" + r.id,
            std::map<std::string, std::string>{
                {"reason", revoked ? "its rotation overlap ended" : "past its expiry"}});
    }
    // Shares the transaction with the sweep, so if trimming fails the error is returned and no
    // count is reported.
    KORVEL_TRY(db::TrimAPIKeyNotices(ctx, tx, {.org_id = org, .column2 = now}));
    moved = static_cast<int64_t>(rows.size());
    return Ok();
  });
  if (!st)
    return std::unexpected(Error::Prefix(fmt::format("api keys: expire {}", org), st.error()));
  return moved;
}

}  // namespace korvel::core
