/*
 * Creates an org from a checked request to its first signed trust document, and holds the address
 * rules this needs. CreateOrg settles the names and prefixes, claims the handle in one
 * transaction, and inserts the org row with its settings, subnets and zones in another. FinishOrg
 * then gets the anchor, the CA and the signature from the signer and stores them. A failure up to
 * the org row gives the handle back, while a later one leaves the org in place. An IPv4 range is
 * checked against the other orgs under a lock that lasts until CreateOrg returns.
 */
#include "core/org/create.h"

#include <fmt/format.h>

#include <boost/json.hpp>
#include <chrono>
#include <thread>

#include "base/ids.h"
#include "base/log.h"
#include "base/org_status.h"
#include "base/random.h"
#include "core/core.h"
#include "core/org/handles.h"
#include "core/org/settings.h"
#include "core/org/text.h"
#include "core/org/trust.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "registry/rules.h"
#include "render/profile/v0compat.h"
#include "signer/custody/key.h"
#include "signer/issue/records.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/trust_doc_records.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/instance.h"
#include "store/db/org_lifecycle.h"
#include "store/db/orgs.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace {

// At most this many inserts try a random /48.
constexpr int kPrefixInserts = 8;
// Candidates the draw throws away before it gives up.
constexpr int kDrawTries = 4096;
// Pause between two tries for the IPv4 lock, and so roughly the longest a cancelled caller waits
// in the sleep before lockOrgV4 notices.
constexpr auto kV4LockPoll = std::chrono::milliseconds(25);

// Text that doesn't parse gives a default-constructed prefix and no error, so pass only literals
// known to be well formed.
IPPrefix MustPrefix(std::string_view s) {
  auto p = IPPrefix::Parse(s);
  return p ? *p : IPPrefix();
}

// Equality is enough for the infra prefix because the callers here pass a /48 and it is one too.
// The NAT region is tested by overlap, which holds whatever its size.
bool ExcludedPrefix(const IPPrefix& p) { return p == InfraPrefix() || p.Overlaps(NATRegion()); }

// 23505 is PostgreSQL's unique violation. The constraint name matters as well: a duplicate in some
// other unique column can't be cured by drawing a new /48, so it mustn't look like a clash here.
bool V6PrefixClash(const Error& err) {
  const store::PgError* pg = As<store::PgError>(err);
  return pg && pg->sqlstate == "23505" && pg->constraint == "orgs_v6_prefix";
}

// Records the first error of a caller's step so that it goes back unchanged.
struct gateErr {
  // Empty when the claim failed for another reason than the handover or the gate; CreateOrg uses
  // that to choose which error to return.
  std::optional<Error> err;
};

}  // namespace

// A variable and not a plain call, so the draw can be replaced. CreateOrg and withFreePrefix both
// go through it, and the latter checks the result again, since a replacement may not filter as
// RandomLocalPrefix does.
std::function<Result<IPPrefix>()> drawLocalPrefix = RandomLocalPrefix;

// A /30 leaves 18 free bits before /48, which makes 262144 possible org prefixes, less the
// excluded ones.
const IPPrefix& OrgSpace() {
  static const IPPrefix p = MustPrefix("fd14:4fb8::/30");
  return p;
}
// The first /48 of OrgSpace, the one a draw of n = 0 would produce; ExcludedPrefix keeps it from
// being given to an org.
const IPPrefix& InfraPrefix() {
  static const IPPrefix p = MustPrefix("fd14:4fb8::/48");
  return p;
}
const IPPrefix& NATRegion() { return registry::DefaultNATRegion(); }

// Loaded once, on first use, and kept for the life of the process. If the profile doesn't load the
// process aborts, as callers get a reference and have no way to see an error.
const IPPrefix& V4Pool() {
  static const IPPrefix pool = [] {
    auto prof = render::profile::V0Compat();
    if (!prof) {
      Logf("core: the predecessor-compatible profile doesn't load: {}", prof.error().text());
      std::abort();
    }
    return prof->overlay_supernet;
  }();
  return pool;
}

// Keeps the fixed 30 bits of OrgSpace and fills the next 18 at random. It doesn't look at which
// prefixes are taken; withFreePrefix finds that out by inserting.
Result<IPPrefix> RandomLocalPrefix() {
  std::array<uint8_t, 16> base = OrgSpace().Addr().As16();
  for (int i = 0; i < kDrawTries; ++i) {
    Bytes r = RandomBytes(8);
    uint64_t n = 0;
    for (uint8_t b : r) n = (n << 8) | b;
    // Leaves 18 bits. Since 2^18 divides 2^64 evenly, the remainder favours no value.
    n %= (uint64_t{1} << 18);
    std::array<uint8_t, 16> a = base;
    // Bits 30 to 47: the low 2 bits of byte 3, then bytes 4 and 5.
    a[3] = static_cast<uint8_t>((a[3] & 0xfc) | ((n >> 16) & 0x03));
    // For n = 0x21234 the top two bits are 2, so byte 3 goes from 0xb8 to 0xba, byte 4 becomes
    // 0x12 and byte 5 becomes 0x34. The other bytes stay as in the base.
    a[4] = static_cast<uint8_t>((n >> 8) & 0xff);
    a[5] = static_cast<uint8_t>(n & 0xff);
    IPPrefix p(IPAddr::V6(a), 48);
    if (!ExcludedPrefix(p)) return p;
  }
  return Fail(
      Error::New(fmt::format("core: no /48 in {} outside the infra /48 and the NAT region "
                             "after {} draws",
                             OrgSpace().String(), kDrawTries)));
}

// Host bits are refused here and not masked off, which is why CreateOrg passes the prefix as it
// was given. /21 is too wide and /25 too narrow. The validity test comes first, ahead of the
// questions about the address.
Status MigratedV4(IPPrefix p) {
  bool ok = p.valid() && p.Addr().Is4() && p.IsCanonical() && p.Bits() >= 22 && p.Bits() <= 24 &&
            V4Pool().ContainsPrefix(p);
  if (ok) return Ok();
  return Fail(
      Refusef("a migrated org's v4_prefix is a masked IPv4 /22, /23 or /24 inside {}, not {}",
              V4Pool().String(), p.String()));
}

// One fixed key serves every range, so creates that bring an IPv4 range take turns even if their
// ranges have nothing in common. The result owns the lock.
Result<store::SessionLock> lockOrgV4(Core& c, const Context& ctx, Duration wait) {
  auto deadline = std::chrono::system_clock::now() + wait;
  for (;;) {
    auto got = KORVEL_TRY(store::SessionLock::TryAcquire(
        ctx, c.DB->shared_pool(), store::LockKey::Fixed(store::kIPv4RangeLockKey)));
    if (got) return std::move(*got);
    // Checked after a try, so even a wait of zero gets one attempt.
    if (std::chrono::system_clock::now() > deadline)
      return Fail(Error::Wrap(kErrConflict,
                              fmt::format("another org create holding an IPv4 range didn't finish "
                                          "within {}: try again",
                                          FormatDuration(wait))));
    std::this_thread::sleep_for(kV4LockPoll);
    // Without this a caller that has given up would go on polling until the deadline.
    KORVEL_TRY(ctx.Err());
  }
}

// The lock comes before the check: two creates checking first could both find a range free and
// both take it. The caller must keep the returned lock until its org row is committed, since only
// then can the next check see the range.
Result<store::SessionLock> claimOrgV4(Core& c, const Context& ctx, IPPrefix prefix) {
  auto lock = KORVEL_TRY(lockOrgV4(c, ctx));
  // The empty exception matches no org id, so every org in the directory is compared.
  if (Status free = v4FreeExcept(c, ctx, prefix, ""); !free) {
    (void)lock.Release(ctx);
    return Fail(free.error());
  }
  return lock;
}

Result<bool> v4NeverUsed(Core& c, const Context& ctx, const OrgID& org) {
  bool never = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    never = KORVEL_TRY(db::OrgV4NeverUsed(ctx, tx, org));
    return Ok();
  }));
  return never;
}

// Reads the handle directory first, then each org through ShowOrg. An org that can't be read fails
// the whole check, because leaving it out could hide an overlap. One org can add two holds, a
// staged range and its current one.
Result<std::vector<v4Hold>> v4Holds(Core& c, const Context& ctx, std::string_view except) {
  std::vector<db::ListOrgHandlesRow> dir;
  KORVEL_TRY(c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    dir = KORVEL_TRY(db::ListOrgHandles(ctx, tx));
    return Ok();
  }));
  std::vector<v4Hold> holds;
  for (const db::ListOrgHandlesRow& r : dir) {
    if (r.org_id == except) continue;
    auto cant = [&](const Error& e) {
      return Error::Prefix(fmt::format("core: the overlap check can't read org {}", r.org_id), e);
    };
    const OrgID org = KORVEL_TRY(ids::Known<OrgID>("org id", r.org_id));
    auto info = ShowOrg(c, ctx, org);
    if (!info) return Fail(cant(info.error()));
    if (info->status == OrgStatus::kDeleted) continue;
    if (info->v4_staged)
      holds.push_back({.handle = info->handle, .what = "staged range", .prefix = *info->v4_staged});
    if (info->v4_prefix) {
      // A leaving org keeps its range unless it was never used. The staged range above has no such
      // exception.
      if (info->status == OrgStatus::kLeaving) {
        auto never = v4NeverUsed(c, ctx, org);
        if (!never) return Fail(cant(never.error()));
        if (*never) continue;
      }
      holds.push_back({.handle = info->handle, .what = "range", .prefix = *info->v4_prefix});
    }
  }
  return holds;
}

// Overlap counts both ways: a wanted /22 is refused for a held /24 inside it, and a wanted /24 for
// a held /22 around it. The first clash found is the one reported.
Status v4FreeExcept(Core& c, const Context& ctx, IPPrefix prefix, std::string_view except) {
  auto holds = KORVEL_TRY(v4Holds(c, ctx, except));
  for (const v4Hold& h : holds)
    if (h.prefix.Overlaps(prefix))
      return Fail(Refusef("v4_prefix {} overlaps org {}'s {} {}", prefix.String(), h.handle, h.what,
                          h.prefix.String()));
  return Ok();
}

// The insert itself is the test for a free /48, with the unique constraint as judge, so there's no
// gap between looking and taking. The insert must read the prefix through the same variable, since
// a redraw changes it in place, and must run in a fresh transaction each time, as PostgreSQL
// refuses further statements after a failed one.
Status withFreePrefix(IPPrefix* prefix, bool random, const std::function<Status()>& insert) {
  for (int tries = 0; tries < kPrefixInserts; ++tries) {
    // The first try uses the prefix the caller already drew; only later ones draw again. A try
    // that lands in the excluded space uses up one of the eight.
    if (random && tries > 0) *prefix = KORVEL_TRY(drawLocalPrefix());
    // A draw in the excluded space is a failed draw of its own.
    if (random && ExcludedPrefix(*prefix)) continue;
    Status st = insert();
    if (st) return Ok();
    // Any other failure would come back with a new prefix too, so it's returned at once and
    // unchanged.
    if (!V6PrefixClash(st.error())) return st;
    // A prefix the caller chose is never swapped for another: the loop ends on its first pass,
    // whatever the outcome.
    if (!random)
      return Fail(Error::Wrap(kErrConflict,
                              fmt::format("the /48 {} is held by another org", prefix->String())));
  }
  return Fail(Error::Wrap(kErrConflict, fmt::format("no free /48 in {} draws", kPrefixInserts)));
}

// Writes the base rules and the starting zones in the caller's transaction, so an org is never
// committed with only some of them. The lambda fills in what the rules share; they differ just in
// id, ports, protocol, groups and source.
Status seedZones(const Context& ctx, store::Tx& tx, const OrgID& org, bool v0_names) {
  auto rule = [&](std::string id, std::string ports, std::string proto,
                  std::vector<std::string> groups, std::string source) {
    return db::InsertFirewallRule(ctx, tx,
                                  {.org_id = org,
                                   .id = std::move(id),
                                   .direction = "inbound",
                                   .ports = std::move(ports),
                                   .proto = std::move(proto),
                                   .from_ca = "own",
                                   .from_groups = std::move(groups),
                                   .to_zone = std::nullopt,
                                   .to_selector = std::nullopt,
                                   .source = std::move(source),
                                   .created_by = "system:org-create"});
  };
  KORVEL_TRY(rule("default-icmp", "any", "icmp", {}, "admin"));
  KORVEL_TRY(rule("default-tech", "any", "any", {"tech"}, "default-tech-policy"));
  KORVEL_TRY(rule("default-profiles", "profiles", "any", {}, "admin"));
  KORVEL_TRY(db::SeedOrgZones(ctx, tx, {.org_id = org, .v0_names = v0_names}));
  return Ok();
}

Status releaseHandle(Core& c, const Context& ctx, const OrgID& org) {
  return releaseHandleAsStored(c, ctx, org);
}

// Takes the id as plain text, so a row can be released without first turning its id into an OrgID.
Status releaseHandleAsStored(Core& c, const Context& ctx, std::string_view stored_id) {
  // The handle goes back even when the caller has given up.
  Context keep = ctx.Detached();
  return c.DB->InInstance(keep, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::DeleteOrgHandle(keep, tx, std::string(stored_id)));
    return Ok();
  });
}

namespace {

// Step names of the half-made org's errors.
Error AfterInsert(std::string_view org, std::string_view step, const Error& err) {
  // The org row is committed by the time this is used and isn't undone, so the message has to say
  // that the org exists and which step stopped.
  return Error::Prefix(fmt::format("core: org {} was created, but {} failed", org, step), err);
}

// Steps after the org row: the anchor, the CA and the first trust document.
Status FinishOrg(Core& c, const Context& ctx, const std::string& id, const CreateOrgReq& req) {
  // A missing signer client is reported like a failed step: the org is already there, only without
  // anchor, CA or trust document.
  if (!c.Signer)
    return Fail(AfterInsert(id, "the signer's CreateAnchor", NotBuilt("the signer client")));
  // The org's id as this instance made it.
  Result<OrgID> org = ids::Known<OrgID>("org id", id);
  if (!org) return Fail(AfterInsert(id, "the signer's CreateAnchor", org.error()));
  signer::KeyResp anchor;
  if (Status st =
          c.Signer->Call(ctx, "CreateAnchor", signer::CreateAnchorReq{.org = *org}, &anchor);
      !st)
    return Fail(AfterInsert(id, "the signer's CreateAnchor", st.error()));
  signer::CreateCAResp ca;
  if (Status st = c.Signer->Call(ctx, "CreateCA", signer::CreateCAReq{.org = *org}, &ca); !st)
    return Fail(AfterInsert(id, "the signer's CreateCA", st.error()));
  // The CA row and the anchor's key id go in together, so a failure here can't store one without
  // the other.
  if (Status st = c.DB->InOrg(ctx, id,
                              [&](store::Tx& tx) -> Status {
                                KORVEL_TRY(db::InsertCA(ctx, tx,
                                                        {.id = NewID("ca"),
                                                         .org_id = *org,
                                                         .ca_sha = ca.ca_sha,
                                                         .networks = ca.networks,
                                                         .unsafe_networks = {},
                                                         .not_before = ca.not_before,
                                                         .not_after = ca.not_after,
                                                         .pem = ca.pem,
                                                         .state = "active",
                                                         .signer_key_ref = ca.key_ref}));
                                return db::SetOrgAnchor(ctx, tx,
                                                        {.id = id, .anchor_kid = anchor.kid});
                              });
      !st)
    return Fail(AfterInsert(id, "storing its CA and anchor", st.error()));
  // Epoch 0 lists the CA just made as its only one. The order is forced by the data: the CA's hash
  // goes into the body, the signer signs the body, and the envelope that comes back is stored
  // below.
  auto body = trustDocBody(c, ctx, *org, 0, std::nullopt,
                           {{.ca_sha = ca.ca_sha, .state = "active"}}, std::nullopt, nullptr);
  if (!body) return Fail(AfterInsert(id, "building its trust doc", body.error()));
  signer::EnvelopeResp signed_doc;
  if (Status st = c.Signer->Call(ctx, "SignTrustDoc",
                                 signer::SignTrustDocReq{.org = *org, .body = *body}, &signed_doc);
      !st)
    return Fail(AfterInsert(id, "the signer's SignTrustDoc", st.error()));
  Status st = c.DB->InOrg(ctx, id, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(db::InsertTrustDoc(ctx, tx,
                                  {.org_id = *org,
                                   .epoch = 0,
                                   .envelope = signed_doc.envelope,
                                   .controller_id = c.ControllerID,
                                   .state = "current"}));
    // In the same transaction as the document, so the generation moves only if the document is
    // really stored.
    KORVEL_TRY(Bump(ctx, tx));
    boost::json::object detail{{"ca", ca.ca_sha}, {"anchor", anchor.kid}};
    AuditJSON(ctx, tx, req.Actor, "trust.epoch0", id, boost::json::serialize(detail));
    return Ok();
  });
  if (!st) return Fail(AfterInsert(id, "storing its trust doc", st.error()));
  return Ok();
}

}  // namespace

// Checks that need no writes come first, so a bad request leaves nothing behind. The handle and
// the org row are committed separately, which is why the failure path after the insert has to undo
// the claim by hand.
Result<OrgInfo> CreateOrg(Core& c, const Context& ctx, const CreateOrgReq& req) {
  // 1-2: the names.
  if (!registry::ValidHandle(req.handle) || registry::ReservedHandle(req.handle))
    return Fail(Refusef("invalid or reserved handle {}", Quote(req.handle)));
  // Normalised before the check, so the text that is checked is the text that gets stored.
  std::string display = NFC(req.display_name);
  if (!display.empty())
    if (Status ok = registry::DisplayNameOK(display, req.handle); !ok)
      return Fail(Refusef("{}", ok.error().text()));
  // 3-4: the /48.
  IPPrefix v6 = KORVEL_TRY(drawLocalPrefix());
  // When false, withFreePrefix reports a clash on the requested /48 and doesn't draw another.
  bool random = !req.v6_prefix;
  if (req.v6_prefix) {
    // Host bits are dropped, so a /48 written with a longer address is accepted as its network.
    IPPrefix p = req.v6_prefix->Masked();
    if (!p.valid() || !p.Addr().Is6() || p.Bits() != 48 || !OrgSpace().ContainsPrefix(p) ||
        p == InfraPrefix() || p.Overlaps(NATRegion()))
      return Fail(Refusef(
          "the org prefix must be a /48 in fd14:4fb8::/30 outside the infra /48 and the NAT "
          "region {}",
          NATRegion().String()));
    v6 = p;
  }
  // 5-6: a migrated org and the IPv4 range.
  bool migrated = !req.migrated_from.empty();
  if (migrated && req.migrated_from != "v0")
    return Fail(Refusef("migrated_from is {} or absent", Quote("v0")));
  if (migrated) {
    if (!req.v4_prefix)
      return Fail(Refusef("a migrated org keeps its v0 IPv4 range: give v4_prefix"));
    KORVEL_TRY(MigratedV4(*req.v4_prefix));
  }
  std::optional<IPPrefix> v4;
  // Held until the create returns; the lock's destructor lets it go on
  // every way out, its unlock ignoring a cancelled context.
  std::optional<store::SessionLock> v4lock;
  if (req.v4_prefix) {
    if (!req.v4_prefix->valid() || !req.v4_prefix->Addr().Is4())
      return Fail(Refusef("v4_prefix {} isn't an IPv4 prefix", req.v4_prefix->String()));
    // An org that isn't migrated may give host bits; they're cleared here. For a migrated one
    // MigratedV4 has already refused them.
    v4 = req.v4_prefix->Masked();
    v4lock.emplace(KORVEL_TRY(claimOrgV4(c, ctx, *v4)));
  }

  // 7-8: the id and the handle claim, committed on its own.
  std::string id = NewID("org");
  const OrgID oid = KORVEL_TRY(ids::Known<OrgID>("org id", id));
  gateErr gate;
  // Set once the tombstone has given up its handle; a failed org insert must then put that hold
  // back.
  bool handed = false;
  // Shows whether the transaction body was entered at all, which tells a tombstone id that
  // couldn't be opened from a claim that failed.
  bool opened = false;
  auto claim = [&](store::Tx& tx) -> Status {
    opened = true;
    if (!req.FromTombstone.empty()) {
      auto h = handOver(c, ctx, tx, req);
      if (!h) {
        gate.err = h.error();
        return Fail(h.error());
      }
      handed = *h;
    }
    // Runs in the claim's own transaction after the handover, so a refusal by the gate undoes the
    // handover as well.
    if (req.Gate)
      if (Status g = req.Gate(ctx, tx); !g) {
        gate.err = g.error();
        return g;
      }
    // Taken before the insert so that claims of the same handle wait for each other.
    KORVEL_TRY(db::LockOrgHandleName(ctx, tx, req.handle));
    return db::InsertOrgHandle(ctx, tx, {.org_id = NamedOrg(id), .handle = req.handle});
  };
  // Taking over a tombstone's handle happens in the tombstone's own
  // transaction, so its release and the new claim commit together.
  Status claimed = req.FromTombstone.empty() ? c.DB->InInstance(ctx, claim)
                                             : c.DB->InOrg(ctx, req.FromTombstone, claim);
  if (!claimed) {
    // The handover's and the gate's own errors go back as they are; without this they'd be wrapped
    // as a handle conflict below.
    if (gate.err) return Fail(*gate.err);
    // A tombstone id that names no org fails the scope check, not the claim.
    if (!opened && !req.FromTombstone.empty()) return Fail(claimed.error());
    return Fail(Error::Wrap(
        kErrConflict, fmt::format("handle {}: {}", Quote(req.handle), claimed.error().text())));
  }
  // 9-10: the org row and everything born with it.
  if (display.empty()) display = req.handle;
  // The body below inserts the very org that InOrg is opened for, so this context and not ctx goes
  // to InOrg and to the calls inside.
  Context founding = store::Founding(ctx, id);
  // Each try is a whole new transaction, so a clash on the /48 leaves no rows from the failed one.
  // The body captures v6 by reference and picks up the redrawn prefix.
  Status inserted = withFreePrefix(&v6, random, [&]() -> Status {
    return c.DB->InOrg(founding, id, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(db::InsertOrg(founding, tx,
                               {.id = id,
                                .handle = req.handle,
                                .display_name = display,
                                .v6_prefix = v6,
                                .v4_prefix = v4,
                                .render_profile = "korvel"}));
      if (req.OwnerLess) KORVEL_TRY(db::SetOrgOwnerLess(founding, tx, id));
      // Set in the inserting transaction, so a pending org is never visible to others in another
      // status.
      if (req.Pending)
        KORVEL_TRY(db::SetOrgStatus(founding, tx, {.id = oid, .status = OrgStatus::kPending}));
      KORVEL_TRY(db::InitGeneration(founding, tx, id));
      // Values are JSON text: the string v0 carries its own quotes, while true has none.
      auto set = [&](std::string key, std::string value) {
        return db::SetOrgSetting(
            founding, tx, {.org_id = oid, .key = std::move(key), .value = {std::move(value)}});
      };
      for (const auto& [k, v] : CreationSettings()) KORVEL_TRY(set(k, v));
      if (migrated) KORVEL_TRY(set("migrated_from", "\"v0\""));
      if (migrated || req.discoverable) KORVEL_TRY(set("discoverable", "true"));
      int subnet = 0;
      // The order fixes the numbers: infra gets subnet 0, devices 1 and tech 2. Putting a new
      // purpose anywhere but last would shift those after it.
      for (std::string_view purpose : {"infra", "devices", "tech"})
        KORVEL_TRY(db::InsertPrefix(founding, tx,
                                    {.org_id = oid,
                                     .prefix = Subnet(v6, static_cast<uint16_t>(subnet++)),
                                     .purpose = std::string(purpose)}));
      KORVEL_TRY(seedZones(founding, tx, oid, false));
      boost::json::object detail{{"handle", req.handle}, {"v6", v6.String()}};
      AuditJSON(founding, tx, req.Actor, "org.create", id, boost::json::serialize(detail));
      return Ok();
    });
  });
  if (!inserted) {
    // A directory row without its org would hold the handle for good and
    // fail every later overlap check, so its release failure is reported.
    if (Status rel = releaseHandle(c, ctx, oid); !rel) {
      LogRecord("ERROR", "core: a failed org create didn't give its handle back",
                {{"org", id}, {"handle", req.handle}, {"error", rel.error().text()}});
      return Fail(Error::Join({inserted.error(), rel.error()}));
    }
    // Comes after the release, so the new claim is gone before the tombstone holds the handle
    // again. The detached context lets this finish for a caller that has cancelled.
    if (handed)
      if (Status back =
              restoreTombstoneHold(c, ctx.Detached(), req.FromTombstone, req.handle, req.Actor);
          !back)
        return Fail(Error::Join({inserted.error(), back.error()}));
    return Fail(inserted.error());
  }
  // 11-16: anchor, CA and the first trust document; a failure leaves the
  // org as far as it got.
  KORVEL_TRY(FinishOrg(c, ctx, id, req));
  // 17.
  return ShowOrg(c, ctx, oid);
}

}  // namespace korvel::core
