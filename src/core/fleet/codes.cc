/*
 * Mints, lists and revokes join codes and resolves the update ring a code carries. MintCode checks
 * and completes a copy of the request with codes::checkMint, writes the code with its optional
 * reservation and ring rows in one org transaction, and then has codes::fillAnswer add the join
 * help. The store and the audit get a code's hash; the clear code goes back in the mint's answer.
 * RingUsable is the gate both for storing a ring at the mint and, through CodeRing, for reading it
 * back later, since the answer can change in between.
 */
#include "core/fleet/codes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>

#include "base/device_state.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/join_code_kind.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/fleet/devices.h"
#include "core/fleet/installlines.h"
#include "core/identity/actor_role.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/publish.h"
#include "core/netpolicy/zones.h"
#include "core/org/orgring.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/org/v0guard.h"
#include "core/registry/registry.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "registry/state.h"
#include "store/conn.h"
#include "store/db/devices.h"
#include "store/db/install_lines.h"
#include "store/db/orgs.h"
#include "store/db/reservations.h"
#include "store/store.h"

namespace korvel::core {

namespace codes {

constexpr Duration kHour = std::chrono::hours(1);
constexpr Duration kDay = std::chrono::hours(24);

// The mint's audit detail.
struct mintDetail {
  JoinCodeKind kind{};
  std::vector<std::string> groups;
  int32_t cap = 0;
  Time expires_at{};
  std::string bound;  // "<bound kind>/<bound name>", "/" when unbound
  std::string bound_site;
  std::string ring;
  bool claims_reservations = false;
  std::string on_miss;
};
// Names the members that go into the audit's JSON; a field added above must be added here as well
// to be logged.
BOOST_DESCRIBE_STRUCT(mintDetail, (),
                      (kind, groups, cap, expires_at, bound, bound_site, ring, claims_reservations,
                       on_miss))
KORVEL_JSON_LOCAL(korvel::core::codes::mintDetail);

// A URL query value: every byte but letters, digits and "-_.~" as %XX, a
// blank as "+".
std::string queryEscape(std::string_view s) {
  std::string out;
  // Taken as unsigned because std::isalnum is undefined for a negative char, which a byte from
  // 0x80 up could otherwise be.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else if (ch == ' ') {
      out.push_back('+');
    } else {
      // Works byte by byte: "a b/c" becomes "a+b%2Fc", and a two-byte UTF-8 letter becomes two
      // escapes.
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

// The checks made before any transaction: what the kind, the caller and the
// request allow, and each kind's cap, lifetime and fixed values. Rewrites r;
// answers the request's kind (placement codes are the edge plane's, never
// minted here).
Result<JoinCodeKind> checkMint(Core& c, const Context& ctx, MintCodeReq& r, bool tech) {
  Result<JoinCodeKind> parsed = ParseJoinCodeKind(r.kind);
  // A placement code parses but is refused with the same words as an unknown kind.
  if (!parsed || *parsed == JoinCodeKind::kPlacement) {
    return Fail(Refusef("kind must be device, fleet or infra"));
  }
  const JoinCodeKind kind = *parsed;
  if (tech && kind != JoinCodeKind::kDevice) return Fail(Refusef("a Tech mints device codes only"));
  if (!r.ring.empty()) {
    if (tech) {
      return Fail(
          Refusef("a device's update ring is the Admin's (decision 205): a Tech's code carries "
                  "none"));
    }
    if (kind == JoinCodeKind::kInfra) {
      return Fail(Refusef("an infra code's node takes the edge's own release path, never a ring"));
    }
    // The request's ring is replaced by the form WriteRing returns, which is what gets stored and
    // answered; its error ends the mint.
    r.ring = KORVEL_TRY(WriteRing(r.ring));
  }
  // Has to come before the default is filled in below: there, an empty on_miss means the caller
  // gave none. A code that claims nothing therefore keeps it empty.
  if (!r.on_miss.empty() && !r.claims_reservations) {
    return Fail(Refusef("on_miss goes only with claims_reservations"));
  }
  if (r.claims_reservations) {
    if (tech) {
      return Fail(
          Refusef("a code that claims reservations is an Owner's or Admin's: it places devices at "
                  "chosen addresses"));
    }
    if (kind != JoinCodeKind::kDevice && kind != JoinCodeKind::kFleet) {
      return Fail(Refusef("only a device or fleet code claims reservations"));
    }
    if (r.require_approval) {
      return Fail(
          Refusef("a code that claims reservations needs no approval: the cutover's device is "
                  "checked at its window, and a pending claimant would hold the address until "
                  "the reaper"));
    }
    if (r.on_miss.empty()) r.on_miss = "refuse";
    if (r.on_miss != "refuse" && r.on_miss != "allocate") {
      return Fail(Refusef("on_miss is {} or {}", "refuse", "allocate"));
    }
  }
  if (kind != JoinCodeKind::kInfra) {
    // An infra code's groups aren't looked at here, because they are cleared further down whatever
    // the request says.
    for (const std::string& tag : r.groups) {
      if (BuiltInGroup(tag)) {
        return Fail(
            Refusef("group {} is reserved (tech comes from JIT mint, edge groups from infra codes)",
                    Quote(tag)));
      }
    }
    if (!r.bound_kind.empty() || !r.bound_name.empty() || !r.bound_site.empty()) {
      return Fail(Refusef("only infra codes are bound to a kind, name or site"));
    }
  } else {
    // The edge kind the code is bound to, read once.
    Result<DeviceKind> bound = ParseDeviceKind(r.bound_kind);
    // A kind that doesn't parse returns here, so the tests below may read bound.
    if (!bound || !IsEdgeKind(r.bound_kind) || r.bound_name.empty()) {
      return Fail(Refusef("an infra code is bound to an edge kind and a node name"));
    }
    if (*bound == DeviceKind::kGateway && r.bound_site.empty()) {
      return Fail(
          Refusef("a gateway's infra code names its site (code create --bound_site, or edge code "
                  "--site)"));
    }
    if (*bound != DeviceKind::kGateway && !r.bound_site.empty()) {
      return Fail(Refusef("only a gateway's infra code takes a site"));
    }
    // A handle that can't be read matches no instance org.
    auto handleIs = [&](const std::string& want) {
      // An instance org that isn't configured matches nothing, so without one the codes for that
      // node kind are refused. The handle is read only when the bound kind calls for it.
      if (want.empty()) return false;
      auto h = OrgHandle(c, ctx, r.org);
      return h && *h == want;
    };
    if (*bound == DeviceKind::kEdgeHost && !handleIs(c.EdgeOrg)) {
      return Fail(
          Refusef("an edge host enrols only in this instance's edge operator org (edge_org)"));
    }
    if (*bound == DeviceKind::kSplash && !handleIs(c.SplashOrg)) {
      return Fail(
          Refusef("a splash node enrols only in this instance's splash org (dnsauth splash_org)"));
    }
    // An infra code's terms are fixed: groups, cap, lifetime and approval from the request are
    // overwritten without a refusal, giving one use within one hour.
    r.groups.clear();
    r.cap = 1;
    r.ttl = std::chrono::duration_cast<std::chrono::nanoseconds>(kHour).count();
    r.require_approval = false;
  }
  // Keeps the lifetime as it stood before the defaults below, so zero can mean "not given". The
  // upper limits are tested on r.ttl after the default is in. A fleet code asked for with 0 gets 7
  // days; one asked for with exactly 30 days passes, since only a longer one is refused.
  const Duration ttl{r.ttl};
  if (kind == JoinCodeKind::kFleet) {
    if (r.cap < 1) return Fail(Refusef("a fleet code needs a device cap"));
    if (ttl == Duration::zero()) r.ttl = (7 * kDay).count();
    if (Duration(r.ttl) > 30 * kDay) return Fail(Refusef("a fleet code lives at most 30 d"));
  }
  if (kind == JoinCodeKind::kDevice) {
    // A device code admits one device, whatever cap was asked for.
    r.cap = 1;
    if (ttl == Duration::zero()) r.ttl = kDay.count();
    if (Duration(r.ttl) > 7 * kDay) return Fail(Refusef("a device code lives at most 7 d"));
  }
  if (r.posture.empty()) r.posture = "default";
  return kind;
}

// The answer's warning, join link and install commands (device and fleet
// codes), each read in transactions of their own; a failed read leaves its
// part out.
void fillAnswer(Core& c, const Context& ctx, const MintCodeReq& r, JoinCodeKind kind,
                MintCodeResp& out) {
  if (kind == JoinCodeKind::kInfra) return;
  const OrgID& org = r.org;
  // Warns only when the setting was read and says no; a failed read must not claim that joins will
  // fail.
  if (auto d = OrgDiscoverable(c, ctx, org); d && !*d) {
    out.warning =
        "this org is not discoverable, so a join by link or QR fails until "
        "an Owner runs: korvel org set --key discoverable --value true";
  }
  if (!c.URLs.empty()) {
    // The link needs both a controller URL and the org's anchor key id. It carries the key id, the
    // code and the first URL, each escaped as a query value.
    if (auto view = ShowOrg(c, ctx, org); view && !view->anchor_kid.empty()) {
      out.link = fmt::format("korvel://join?a={}&c={}&u={}", queryEscape(view->anchor_kid),
                             queryEscape(out.code), queryEscape(c.URLs.front()));
    }
  }
  std::string handle = registryHandle(c, ctx, org);
  // The commands below name the org by its handle, so without one confirmed by the registry there
  // are none, and the install lines stay empty too.
  if (handle.empty()) return;
  out.install.push_back(fmt::format("korvel join {}.{} {}", handle, ZoneDomain(c), out.code));
  out.install.push_back(fmt::format("install.ps1 -Org {} -JoinCode {}", handle, out.code));
  out.install.push_back(fmt::format(
      "msiexec /i KorvelAgent-<version>-x64.msi JOINORG={} JOINCODE={}", handle, out.code));
  out.install.push_back(fmt::format("sudo ./install.sh --org {} --code {}", handle, out.code));
  out.install_lines = AgentInstallLines(c, ctx);
}

}  // namespace codes

Result<std::vector<ListedCode>> ListCodes(Core& c, const Context& ctx, const OrgID& org) {
  namespace db = store::db;
  std::vector<ListedCode> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // The ring and the reservation rule live in rows of their own, keyed by the code's hash. The
    // three lists are read in one transaction and joined here in memory.
    std::map<Bytes, std::string> rings, misses;
    for (db::ListJoinCodeRingsRow& r : KORVEL_TRY(db::ListJoinCodeRings(ctx, tx, std::string(org))))
      rings[std::move(r.hash)] = std::move(r.ring);
    for (db::ListJoinCodeReservationsRow& r :
         KORVEL_TRY(db::ListJoinCodeReservations(ctx, tx, org)))
      misses[std::move(r.hash)] = std::move(r.on_miss);
    for (db::JoinCode& code : KORVEL_TRY(db::ListJoinCodes(ctx, tx, std::string(org)))) {
      // Both lookups must come before the code is moved into the list, which takes its hash along.
      auto ring = rings.find(code.hash);
      auto miss = misses.find(code.hash);
      // A code without a ring or reservation row is listed with an empty string for it.
      out.push_back({.code = std::move(code),
                     .ring = ring == rings.end() ? "" : ring->second,
                     .on_miss = miss == misses.end() ? "" : miss->second});
    }
    return Ok();
  }));
  return out;
}

// Opens an org transaction of its own; its callers here, checkMint and registryHandle, call it
// outside of one.
Result<std::string> OrgHandle(Core& c, const Context& ctx, const OrgID& org) {
  std::string handle;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    handle = KORVEL_TRY(store::db::GetOrg(ctx, tx, org)).handle;
    return Ok();
  }));
  return handle;
}

// The org's handle, but only when the registry confirms it; an empty string stands for any failed
// read or mismatch, so callers need no error path.
std::string registryHandle(Core& c, const Context& ctx, const OrgID& org) {
  auto handle = OrgHandle(c, ctx, org);
  if (!handle || handle->empty()) return "";
  auto state = RegistryState(c, ctx);
  if (!state || !*state) return "";
  const registry::OrgState* entry = (*state)->Org(org);
  // The registry's entry must be unbroken and carry the same handle as the org's own row.
  if (!entry || !entry->broken.empty() || entry->handle != *handle) return "";
  // The check runs the other way too: a handle that the registry maps to a different org gives
  // none, so an install command can't name someone else's org.
  auto back = (*state)->handles.find(*handle);
  if (back == (*state)->handles.end() || back->second != org.Text()) return "";
  if (!entry->controller || entry->controller->urls.empty()) return "";
  return *handle;
}

Result<MintCodeResp> MintCode(Core& c, const Context& ctx, const MintCodeReq& req) {
  KORVEL_TRY(V0GuardOrg(c, ctx, req.org, "code.mint"));
  // checkMint rewrites this copy, so the steps below have to read r for the cap, lifetime, ring
  // and other completed values.
  MintCodeReq r = req;
  // Owner, Admin and the operator mint anything; every other standing
  // counts as a Tech (no role too).
  const bool tech = !req.ActorRole.AdminOrAbove();
  const JoinCodeKind kind = KORVEL_TRY(codes::checkMint(c, ctx, r, tech));

  MintCodeResp out{.code = protocol::GenerateCode(), .kind = r.kind, .cap = r.cap, .ring = r.ring};
  // From here on the store deals in the hash alone; the clear code stays in out.
  Digest digest = KORVEL_TRY(protocol::HashCode(out.code));
  const Bytes hash(digest.begin(), digest.end());
  const Time now = Clock(c);
  // r.ttl is a count in Duration's unit, cast to the clock type's own precision before it is
  // added.
  out.expires_at = now + std::chrono::duration_cast<Time::duration>(Duration(r.ttl));

  KORVEL_TRY(c.DB->InOrg(ctx, r.org, [&](store::Tx& tx) -> Status {
    namespace db = store::db;
    KORVEL_TRY(lockTags(ctx, tx, r.groups));
    if (tech) {
      std::vector<std::string> mintable = KORVEL_TRY(TechMintable(ctx, tx));
      // One group outside the list refuses the whole code; a code without groups passes.
      for (const std::string& tag : r.groups) {
        if (std::ranges::find(mintable, tag) != mintable.end()) continue;
        return Fail(Refusef(
            "a Tech-minted code can't carry group {}: Techs may not apply it (decision 443){}",
            Quote(tag), techTagHint(mintable)));
      }
    }
    std::string zone = r.zone;
    if (kind != JoinCodeKind::kInfra) {
      // memberZone picks the zone of a device or fleet code from the request, the profiles and the
      // org's default. An infra code skips that: it keeps the zone it was given, or "default".
      zone = KORVEL_TRY(memberZone(ctx, tx, r.zone, r.profiles, "default_zone"));
    } else if (zone.empty()) {
      zone = "default";
    }
    KORVEL_TRY(RequireListed(ctx, tx, "code.mint", r.groups));
    KORVEL_TRY(mayMintMembership(ctx, tx, now, tech, r.groups));
    std::optional<std::string> site;
    // The request may refer to the site in its own way; the row keeps the id it resolves to, or
    // nothing when no site was given.
    if (!r.bound_site.empty()) site = KORVEL_TRY(siteByRef(ctx, tx, r.bound_site)).id;
    std::optional<std::string> bound_kind, bound_name;
    if (kind == JoinCodeKind::kInfra) {
      bound_kind = r.bound_kind;
      bound_name = r.bound_name;
    }
    // The reservation and ring rows below refer to this row by its hash. creator_role follows the
    // tech flag, so a caller with no role is stored as "tech", just as it was checked.
    KORVEL_TRY(db::InsertJoinCode(ctx, tx,
                                  {.hash = hash,
                                   .org_id = tx.OrgID,
                                   .kind = kind,
                                   .created_by = r.Actor,
                                   .groups = r.groups,
                                   .zone = zone,
                                   .posture = r.posture,
                                   .profiles = r.profiles,
                                   .cap = r.cap,
                                   .expires_at = out.expires_at,
                                   .require_approval = r.require_approval,
                                   .bound_kind = bound_kind,
                                   .bound_name = bound_name,
                                   .creator_role = tech ? std::string("tech") : r.ActorRole.Name(),
                                   .bound_site = site}));
    if (r.claims_reservations) {
      db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
      // Checked after the code's row went in, which does no harm: the refusal fails the
      // transaction and takes that row with it.
      if (!o.v4_prefix) {
        return Fail(Refusef("the org keeps no IPv4 range: there is nothing to reserve"));
      }
      KORVEL_TRY(db::InsertJoinCodeReservations(
          ctx, tx, {.hash = hash, .org_id = tx.Org(), .on_miss = r.on_miss}));
    }
    if (!r.ring.empty()) {
      const OrgID& org = tx.Org();
      // Asked inside the transaction, so a ring this org may not use undoes the code as well
      // instead of leaving one without its ring.
      KORVEL_TRY(RingUsable(c, ctx, tx, org, r.ring));
      KORVEL_TRY(
          db::InsertJoinCodeRing(ctx, tx, {.hash = hash, .org_id = tx.Org(), .ring = r.ring}));
    }
    // The entry is named by the first 12 characters of the base64url hash, 9 of its bytes.
    // RevokeCode takes a prefix of that length, so the name can be used to revoke the code.
    Audit(ctx, tx, r.Actor, "code.create", B64UrlEncode(hash).substr(0, 12),
          codes::mintDetail{.kind = kind,
                            .groups = r.groups,
                            .cap = r.cap,
                            .expires_at = out.expires_at,
                            .bound = r.bound_kind + "/" + r.bound_name,
                            .bound_site = req.bound_site,
                            .ring = r.ring,
                            .claims_reservations = r.claims_reservations,
                            .on_miss = r.on_miss});
    return Ok();
  }));
  // Runs after the commit: the code is valid by now, and a part of the help that can't be read
  // doesn't take it back.
  codes::fillAnswer(c, ctx, r, kind, out);
  return out;
}

// Mirrors what a Tech may mint, a device code with mintable groups only. The list is read at the
// time of the revoke, so a group dropped from it since the mint puts the code out of a Tech's
// reach.
Status techMayRevoke(const Context& ctx, store::Tx& tx, const store::db::JoinCode& code) {
  if (code.kind != JoinCodeKind::kDevice)
    return Fail(Refusef("a {} code is the Admin's to revoke", code.kind));
  auto mintable = TechMintable(ctx, tx);
  if (!mintable) return Fail(mintable.error());
  for (const std::string& tag : code.groups) {
    if (std::ranges::find(*mintable, tag) == mintable->end()) {
      return Fail(
          Refusef("the code carries group {}, which isn't on tech_mintable: the Admin's to revoke",
                  Quote(tag)));
    }
  }
  return Ok();
}

Status RevokeCode(Core& c, const Context& ctx, const OrgID& org, std::string_view code,
                  std::string_view hash_prefix, std::string_view actor) {
  // Equal emptiness means both were given or neither was, and both cases are refused.
  if (code.empty() == hash_prefix.empty()) {
    return Fail(Refusef("give the code or its hash, not both"));
  }
  Bytes hash;
  if (!code.empty()) {
    auto d = protocol::HashCode(code);
    if (!d) return Fail(Refusef("malformed code"));
    hash.assign(d->begin(), d->end());
  } else if (hash_prefix.size() < 12) {
    return Fail(Refusef("a hash needs at least 12 characters (as code list shows it)"));
  }
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    if (!hash_prefix.empty()) {
      auto codes = store::db::ListJoinCodes(ctx, tx, std::string(org));
      if (!codes) return Fail(codes.error());
      std::vector<const store::db::JoinCode*> hits;
      // The prefix is compared with the hash's base64url text, so upper and lower case count. The
      // hits point into the list read above, which must stay unchanged while they are used.
      for (const store::db::JoinCode& jc : *codes) {
        if (B64UrlEncode(jc.hash).starts_with(hash_prefix)) hits.push_back(&jc);
      }
      if (hits.empty()) return Fail(kErrNotFound);
      // An ambiguous prefix revokes nothing; the refusal gives the number of matches so that the
      // caller can lengthen it.
      if (hits.size() > 1) {
        return Fail(Refusef("hash {} matches {} codes: give more of it", hash_prefix, hits.size()));
      }
      const CallerRole* role = ActorRole(ctx);
      if (role != nullptr && !role->AdminOrAbove()) {
        if (Status st = techMayRevoke(ctx, tx, *hits[0]); !st) return st;
      }
      // The prefix is replaced by the full hash, so both ways of naming a code end in the same
      // revoke below.
      hash = hits[0]->hash;
    }
    if (Status st = store::db::RevokeJoinCode(ctx, tx, {.org_id = org, .hash = hash}); !st) {
      return st;
    }
    // Named as code.create names it, so the two entries of one code can be matched.
    Audit(ctx, tx, actor, "code.revoke", B64UrlEncode(hash).substr(0, 12));
    return Ok();
  });
}

Status RingUsable(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                  std::string_view ring) {
  // The ring called "default" is looked up under the name "main"; other names are taken as they
  // are.
  std::string name = ring == "default" ? "main" : std::string(ring);
  Time now = Clock(c);
  auto canary = store::db::HasCanaryOverride(ctx, tx, {.org_id = org, .ring = name, .now = now});
  if (!canary) return Fail(canary.error());
  // Without a canary override in force now, the ring is open to any org and the signed membership
  // isn't read.
  if (!*canary) return Ok();
  auto head = store::db::GetNewestRingMembership(ctx, tx);
  // A missing membership isn't an error here, but it lists nobody, so the ring is refused at the
  // end.
  if (!head && !Is(head.error(), store::kErrNoRows)) return Fail(head.error());
  // The membership has to be both unexpired and name this org; one that expires exactly now no
  // longer counts.
  if (head && head->expires_at > now &&
      std::ranges::find(head->canary_orgs, org.Text()) != head->canary_orgs.end()) {
    return Ok();
  }
  return Fail(Refusef(
      "ring {} is canary-level, and the signed ring membership doesn't list this org (decisions "
      "155, 287)",
      Quote(ring)));
}

// Reads back a code's ring and tests it again, since it may have become canary-level after the
// mint. A code with no ring row gives an empty result.
Result<CodeRingResult> CodeRing(Core& c, const Context& ctx, store::Tx& tx, const OrgID& org,
                                std::span<const uint8_t> hash) {
  auto ring =
      store::db::GetJoinCodeRing(ctx, tx, {.org_id = org, .hash = Bytes(hash.begin(), hash.end())});
  if (!ring) {
    if (Is(ring.error(), store::kErrNoRows)) return CodeRingResult{};
    return Fail(ring.error());
  }
  Status st = RingUsable(c, ctx, tx, org, *ring);
  if (st) return CodeRingResult{.ring = *ring};
  // Only a refusal becomes a warning with no ring, so the caller can go on without one; a store
  // failure is returned as an error and never read as "no ring".
  if (!Is(st.error(), kErrRefused)) return Fail(st.error());
  return CodeRingResult{.warning = st.error().text()};
}

}  // namespace korvel::core
