// The statement rules: whether one statement may stand at its place in the
// log, and how it changes the state. Every rule makes all its checks before
// its first change, so a refusal leaves the state as it was.
#include "registry/rules.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/gotext.h"
#include "dadaze/cert/cert.h"
#include "protocol/display_name.h"
#include "protocol/strict_json.h"
#include "registry/statement.h"

namespace korvel::registry {
namespace {

// A reserve statement with exactly this purpose also opens its prefix for NAT allocations.
constexpr std::string_view kNATRegionPurpose = "nat-region";

// Prefixes as the rules compare them: IPv6 excludes IPv4 (mapped or not) and
// the zero address.
bool IsIPv6(const IPPrefix& p) {
  return p.valid() && p.Addr().Is6() && !p.Addr().Is4In6() && !p.Addr().IsUnspecified();
}
// a lies inside b: b is no longer than a and holds a's address.
bool Inside(const IPPrefix& a, const IPPrefix& b) {
  return b.Bits() <= a.Bits() && b.Contains(a.Addr());
}
// Two prefixes are either nested or disjoint, so it is enough to ask whether one holds the other's
// address. Both directions are needed: fd14::/16 holds the address of fd14:1::/32, but not the
// other way round.
bool Overlap(const IPPrefix& a, const IPPrefix& b) {
  return a.Contains(b.Addr()) || b.Contains(a.Addr());
}
// The prefix when text parses, is canonical and IPv6; else none.
std::optional<IPPrefix> CanonicalIPv6(std::string_view text) {
  Result<IPPrefix> p = IPPrefix::Parse(text);
  // Insisting on the canonical form gives each prefix one spelling. The maps of allocated prefixes
  // are keyed by text and rely on that to find duplicates.
  if (!p || !p->IsCanonical() || !IsIPv6(*p)) return std::nullopt;
  return *p;
}

template <class T>
Status strictPayload(const json::RawJson& payload, T* record) {
  if (Status st = protocol::DecodeStrict(payload.text, kLimit, record); !st)
    return Fail("payload: " + st.error().text());
  return Ok();
}

// The owner key of an org or owner-rotate payload: the key check, and an
// Ed25519 key only.
Result<protocol::PublicKey> Ed25519Owner(const Owner& o, std::string_view what) {
  // The key must be sound before its algorithm is looked at. The caller's label leads each error,
  // so an org's key and a rotated key can be told apart.
  Result<protocol::PublicKey> key = o.key();
  if (!key) return Fail(fmt::format("{}: {}", what, key.error().text()));
  if (key->Alg != protocol::kAlgEd25519)
    return Fail(fmt::format("{}: the key is {}, not {}", what, key->Alg, protocol::kAlgEd25519));
  return key;
}

// Compares position by position, so the same networks in another order don't match. Values are
// compared after parsing, not as text, and a stated network that doesn't parse counts as a
// difference.
bool sameNetworks(const std::vector<std::string>& stated, const std::vector<IPPrefix>& cert) {
  if (stated.size() != cert.size()) return false;
  for (size_t i = 0; i < stated.size(); ++i) {
    Result<IPPrefix> p = IPPrefix::Parse(stated[i]);
    if (!p || *p != cert[i]) return false;
  }
  return true;
}

// Accepts two or more dot-separated labels, each a valid handle. "example.org" passes, "org" has
// one label too few, and "a..b" or a trailing dot fails on the empty label.
bool validZoneSuffix(std::string_view suffix) {
  size_t labels = 0;
  for (;;) {
    size_t dot = suffix.find('.');
    // Without a dot, find returns npos and substr takes the whole rest, so the last label is
    // checked too before the loop ends.
    if (!ValidHandle(suffix.substr(0, dot))) return false;
    ++labels;
    if (dot == std::string_view::npos) break;
    suffix.remove_prefix(dot + 1);
  }
  return labels >= 2;
}

// The zone check; logged admits the earlier zone domains of the history.
Status checkZone(const State& s_, std::string_view org_id, std::string_view zone, bool logged) {
  auto it = s_.orgs.find(std::string(org_id));
  if (it == s_.orgs.end())
    return Fail(fmt::format("zone {}: org {} isn't registered", Quote(zone), org_id));
  const OrgState& org = it->second;
  // The dot is part of the match, so the handle "acme" accepts "acme.example.org" with the suffix
  // "example.org", but not "acmes.example.org".
  const std::string head = org.handle + ".";
  bool own = false;
  if (!org.handle.empty() && zone.starts_with(head)) {
    std::string_view suffix = zone.substr(head.size());
    if (validZoneSuffix(suffix)) {
      // While no zone domain is set, any well-formed suffix will do. Once one is set, a new zone
      // must use it. A logged statement may also use an earlier domain, or a log written before
      // the domain changed would no longer fold.
      if (s_.zone_domain.empty() || suffix == s_.zone_domain)
        own = true;
      else if (logged)
        own = std::find(s_.zone_history.begin(), s_.zone_history.end(), suffix) !=
              s_.zone_history.end();
    }
  }
  if (!own)
    return Fail(fmt::format("zone {} isn't the org's own handle {} under the org-zone domain",
                            Quote(zone), Quote(org.handle)));
  // The same name may be stated again, which is how an org changes ns or ds.
  if (org.zone && org.zone->zone != zone)
    return Fail(fmt::format("zone {}: the org's zone is {} and doesn't change", Quote(zone),
                            Quote(org.zone->zone)));
  for (const auto& [id, other] : s_.orgs) {
    if (id == org.id || !other.zone) continue;
    std::string_view oz = other.zone->zone;
    // The character before the suffix must be a dot, so "xacme.org" isn't under "acme.org". The
    // size comparison comes first and keeps the index from wrapping below zero.
    auto under = [](std::string_view a, std::string_view b) {  // a ends with "." + b
      return a.size() > b.size() && a.ends_with(b) && a[a.size() - b.size() - 1] == '.';
    };
    if (oz == zone || under(oz, zone) || under(zone, oz))
      return Fail(fmt::format("zone {} overlaps {}'s zone {}", Quote(zone), id, Quote(oz)));
  }
  return Ok();
}

}  // namespace

bool ReservedHandle(std::string_view handle) {
  return std::find(kReservedHandles.begin(), kReservedHandles.end(), handle) !=
         kReservedHandles.end();
}

bool ValidHandle(std::string_view h) {
  // The empty test must come first, since front and back are undefined on an empty string. Zone
  // labels go through this check too.
  if (h.empty() || h.size() > 63 || h.front() == '-' || h.back() == '-') return false;
  return std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

Status DisplayNameOK(std::string_view display_name, std::string_view handle) {
  // The flag is a plain prefix test, so it is also set for longer handles that merely begin with
  // "korvel".
  return protocol::ValidDisplayName(display_name, handle.starts_with("korvel"));
}

const IPPrefix& DefaultNATRegion() {
  // Parsed once, on the first call; the language makes that initialisation thread-safe. The
  // reference stays valid afterwards.
  static const IPPrefix region = *IPPrefix::Parse("fd14:4fbb:fff0::/44");
  return region;
}

// Builds the CA's state from the certificate in the PEM. The stated fingerprint, curve and
// networks must agree with it, while the stated expiry isn't compared: not_after is taken from the
// certificate. The statement hash is left for applyType to fill in.
Result<CAState> ParseCAPayload(std::string_view ca_sha, std::string_view curve,
                               const std::vector<std::string>& networks,
                               std::string_view /*not_after*/, std::string_view pem) {
  Result<dadaze::cert::FromPEM> parsed = dadaze::cert::ParsePEM(pem);
  if (!parsed) return Fail("ca pem: " + parsed.error().text());
  const dadaze::cert::Certificate& c = parsed->cert;
  if (c.Fingerprint() != ca_sha) return Fail("ca_sha doesn't match the PEM");
  if (!c.IsCA() || c.Version() != dadaze::cert::kVersion2) return Fail("not a Dadaze v2 CA");
  const std::string_view kCurve = dadaze::cert::CurveName(dadaze::cert::Curve::kCurve25519);
  if (c.GetCurve() != dadaze::cert::Curve::kCurve25519 || curve != kCurve)
    return Fail("curve must be CURVE25519");
  if (!sameNetworks(networks, c.Networks())) return Fail("stated networks differ from the PEM's");
  CAState ca;
  ca.ca_sha = std::string(ca_sha);
  ca.curve = std::string(kCurve);
  ca.networks = c.Networks();
  ca.not_after = c.NotAfter();
  ca.pem = std::string(pem);
  return ca;
}

// The rules as steps over one state. Each returns its refusal before it
// changes anything.
class Rules {
 public:
  explicit Rules(State& s) : s_(s) {}

  Status Apply(const Parsed& p, int64_t gseq, const std::optional<protocol::PublicKey>& allocator);

 private:
  Status applyOrg(const Parsed& p, int64_t gseq);
  Status applyParentBlock(const Parsed& p);
  Status applyReserve(const Parsed& p);
  Status applyType(const Parsed& p, OrgState& org);
  Status allocatable(const IPPrefix& prefix) const;
  // On a partial state three checks are skipped: that an allocation lies in a free part of a
  // parent block, that a NAT /64 lies in a reserved region, and that a reserve avoids existing
  // allocations.
  bool full() const { return !s_.partial; }

  State& s_;
};

// Makes the checks common to all statements, then sends it to its rule. Parent-block, reserve and
// org statements leave early because they don't continue an existing org's chain. All others must
// follow their org's last statement and, apart from owner-rotate, meet its policy before applyType
// sees them.
Status Rules::Apply(const Parsed& p, int64_t gseq,
                    const std::optional<protocol::PublicKey>& allocator) {
  const Statement& st = p.St;
  if (st.pv != 1) return Fail(fmt::format("pv {}", st.pv));
  // The timestamp only has to parse; it isn't compared with that of any other statement.
  if (!ParseRFC3339(st.ts)) return Fail("ts");
  // Without an allocator key this check is skipped, even for the types that need the cosignature.
  if (allocator && AllocatorCosigned(st.type) && !p.SigBy(kRoleAllocator, *allocator))
    return Fail("missing the allocator's signature");
  if (st.type == kTypeParentBlock) return applyParentBlock(p);
  if (st.type == kTypeReserve) return applyReserve(p);
  if (st.type == kTypeOrg) return applyOrg(p, gseq);

  auto it = s_.orgs.find(st.org);
  if (it == s_.orgs.end()) return Fail(fmt::format("unknown org {}", st.org));
  OrgState& org = it->second;
  // An org at oseq 3 accepts only oseq 4 with an oprev equal to the hash of statement 3, so a
  // repeated or skipped statement is refused. The presence of oprev is tested before it is read.
  if (st.oseq != org.oseq + 1 || !st.oprev || *st.oprev != org.last_hash)
    return Fail(
        fmt::format("oseq {} / oprev don't follow the org's statement {}", st.oseq, org.oseq));
  // Owner-rotate is exempt here because applyType checks the policy together with the new owner's
  // signature, under one message.
  if (st.type != kTypeOwnerRotate && !org.policyMet(p))
    return Fail(
        fmt::format("owner policy ({} of {}) not met", org.policy.k, FormatList(org.policy.keys)));
  // Returns on a refusal, so the chain below moves only for a statement that took effect. Moved
  // earlier, a refused statement would make the org's next good one fail on its oseq.
  KORVEL_TRY(applyType(p, org));
  org.oseq = st.oseq;
  org.last_hash = p.Hash;
  org.statements.push_back(p.Hash);
  org.last_gseq = gseq;
  return Ok();
}

// Holds the rules for statements of an org that already exists. Each branch decodes, checks and
// only then changes; the chain fields are left to Apply. A type that matches no branch is refused
// at the end.
Status Rules::applyType(const Parsed& p, OrgState& org) {
  const std::string& type = p.St.type;
  const json::RawJson& payload = p.St.payload;
  if (type == kTypeCA) {
    CAPayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    CAState ca = KORVEL_TRY(ParseCAPayload(pl.ca_sha, pl.curve, pl.networks, pl.not_after, pl.pem));
    std::vector<IPPrefix> v6;
    for (const IPPrefix& n : ca.networks)
      if (n.Addr().Is6()) v6.push_back(n);
    // IPv4 networks are ignored, but there must be exactly one IPv6 network and it must equal the
    // allocation. An org therefore needs its allocation before it can register a CA.
    if (!org.allocation || v6.size() != 1 || v6.front() != *org.allocation)
      return Fail("the CA's IPv6 networks must equal the org's allocation exactly");
    // Retired CAs stay in the map, so a retired certificate can't be registered a second time.
    if (org.cas.contains(ca.ca_sha))
      return Fail(fmt::format("CA {} already registered", ca.ca_sha));
    ca.statement = p.Hash;
    org.cas.emplace(ca.ca_sha, std::move(ca));
    return Ok();
  }
  if (type == kTypeCARetire) {
    CARetirePayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    auto it = org.cas.find(pl.ca_sha);
    // Retiring is one-way: an unknown CA and one already retired get the same refusal.
    if (it == org.cas.end() || it->second.retired)
      return Fail(fmt::format("no live CA {} to retire", pl.ca_sha));
    it->second.retired = true;
    return Ok();
  }
  if (type == kTypeZone) {
    ZonePayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    KORVEL_TRY(checkZone(s_, org.id, pl.zone, /*logged=*/true));
    org.zone = std::move(pl);
    return Ok();
  }
  if (type == kTypeEndpoints) {
    // Kept as raw JSON without decoding, so its content isn't checked here.
    org.endpoints = payload;
    return Ok();
  }
  if (type == kTypeAllocation) {
    AllocationPayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    std::optional<IPPrefix> prefix = CanonicalIPv6(pl.prefix);
    if (!prefix || prefix->Bits() != 48) return Fail("allocation must be one canonical IPv6 /48");
    if (org.allocation) return Fail("the org already has an allocation");
    // The place is checked before the duplicate, so a prefix in a reserved range is reported as
    // such even if someone holds it.
    if (full()) KORVEL_TRY(allocatable(*prefix));
    const std::string key = prefix->String();
    if (auto it = s_.allocated.find(key); it != s_.allocated.end())
      return Fail(fmt::format("{} is already allocated to {}", key, it->second));
    org.allocation = *prefix;
    // Must be recorded along with org.allocation: this map is what refuses a second holder and
    // what the reserve rule compares against.
    s_.allocated.emplace(key, org.id);
    return Ok();
  }
  if (type == kTypeController) {
    ControllerPayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    org.controller = std::move(pl);
    return Ok();
  }
  // Changes nothing itself, but Apply still moves the org's chain past it.
  if (type == kTypeGrantExists) return Ok();
  if (type == kTypeOwnerRotate) {
    OwnerRotatePayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    protocol::PublicKey key = KORVEL_TRY(Ed25519Owner(pl.new_owner, "new owner key"));
    // The policy tested is still the old one, since the fields are replaced below. The new key
    // must sign too, which shows that its holder takes part.
    if (!org.policyMet(p) || !p.SigBy(kRoleNewOwner, key))
      return Fail("owner-rotate needs the old owner and the new owner");
    const std::string kid = key.Kid();
    org.owner = std::move(pl.new_owner);
    org.policy = Policy{1, {kid}};
    // The map is replaced, not extended, so the old owner's key no longer counts towards the
    // policy. The kid was copied earlier because the key is moved away here.
    org.owner_keys = {{kid, std::move(key)}};
    return Ok();
  }
  if (type == kTypeNATAllocation) {
    NATAllocationPayload pl;
    KORVEL_TRY(strictPayload(payload, &pl));
    std::optional<IPPrefix> prefix = CanonicalIPv6(pl.prefix);
    if (!prefix || prefix->Bits() != 64)
      return Fail("nat-allocation must be one canonical IPv6 /64");
    const std::string key = prefix->String();
    // Any one region that holds the whole /64 is enough. Unlike the /48 allocation, an org may
    // have several of these.
    if (full() && std::none_of(s_.nat_regions.begin(), s_.nat_regions.end(),
                               [&](const IPPrefix& r) { return Inside(*prefix, r); }))
      return Fail(fmt::format("{} isn't inside a reserved NAT region", key));
    if (auto it = s_.nat_allocated.find(key); it != s_.nat_allocated.end())
      return Fail(fmt::format("{} is already NAT-allocated to {}", key, it->second));
    org.nat_allocations.push_back(*prefix);
    s_.nat_allocated.emplace(key, org.id);
    return Ok();
  }
  return Fail("unknown statement type " + Quote(type));
}

Status Rules::applyOrg(const Parsed& p, int64_t gseq) {
  const Statement& st = p.St;
  if (s_.orgs.contains(st.org)) return Fail(fmt::format("org {} already exists", st.org));
  // The chain starts at 0, which is why Apply can ask for oseq + 1 from the next statement on.
  if (st.oseq != 0 || st.oprev)
    return Fail("an org statement starts the org's chain (oseq 0, no oprev)");
  OrgPayload pl;
  KORVEL_TRY(strictPayload(st.payload, &pl));
  if (!ValidHandle(pl.handle)) return Fail("invalid handle " + Quote(pl.handle));
  if (auto it = s_.handles.find(pl.handle); it != s_.handles.end())
    return Fail(fmt::format("handle {} is taken by {}", Quote(pl.handle), it->second));
  protocol::PublicKey key = KORVEL_TRY(Ed25519Owner(pl.owner, "owner key"));
  const std::string kid = key.Kid();
  // With one key in the policy, it must be the kid recomputed from the payload's own key, so the
  // org can't start under a policy its owner is unable to meet.
  if (pl.policy.k != 1 || pl.policy.keys.size() != 1 || pl.policy.keys.front() != kid)
    return Fail("PR1 policy is 1-of-1 over the owner key");
  // No earlier state knows this org, so the signature is checked against the key that the
  // statement itself brings.
  if (!p.SigBy(kRoleOwner, key)) return Fail("missing the owner's signature");

  OrgState org;
  org.id = st.org;
  // Copied, unlike the fields moved below, because the handle is needed once more as the key in
  // the handles map.
  org.handle = pl.handle;
  org.display_name = std::move(pl.display_name);
  org.owner = std::move(pl.owner);
  org.policy = std::move(pl.policy);
  org.oseq = 0;
  org.last_hash = p.Hash;
  org.statements = {p.Hash};
  org.first_gseq = gseq;
  org.last_gseq = gseq;
  org.owner_keys = {{kid, std::move(key)}};
  s_.handles.emplace(pl.handle, st.org);
  s_.orgs.emplace(st.org, std::move(org));
  return Ok();
}

Status Rules::applyParentBlock(const Parsed& p) {
  const Statement& st = p.St;
  if (st.org != kOperatorOrg) return Fail("parent-block is Korvel's only");
  ParentBlockPayload pl;
  // Uses the plain decoder, where the other payloads decoded here go through strictPayload.
  if (Status d = json::Unmarshal(st.payload.text, &pl); !d)
    return Fail("payload: " + d.error().text());
  std::optional<IPPrefix> block = CanonicalIPv6(pl.prefix);
  if (!block) return Fail("parent block prefix");
  // Collected in a local block, so a bad second reserved prefix leaves no half-filled block in the
  // state.
  ParentBlock pb{*block, {}};
  for (const Reserved& r : pl.reserved) {
    Result<IPPrefix> rp = IPPrefix::Parse(r.prefix);
    if (!rp || !block->Contains(rp->Addr())) return Fail("reserved prefix " + Quote(r.prefix));
    pb.reserved.push_back(*rp);
  }
  s_.parent_blocks.push_back(std::move(pb));
  // Sets the place in the operator's chain that the next reserve statement has to follow.
  s_.korvel_oseq = st.oseq;
  s_.korvel_last = p.Hash;
  return Ok();
}

Status Rules::applyReserve(const Parsed& p) {
  const Statement& st = p.St;
  if (st.org != kOperatorOrg) return Fail("reserve is Korvel's only");
  // An empty hash means that no parent block has been logged yet, and then there is nothing a
  // reserve could follow.
  if (s_.korvel_last.empty() || st.oseq != s_.korvel_oseq + 1 || !st.oprev ||
      *st.oprev != s_.korvel_last)
    return Fail(
        fmt::format("oseq {} / oprev don't follow Korvel's statement {}", st.oseq, s_.korvel_oseq));
  Reserved pl;
  KORVEL_TRY(strictPayload(st.payload, &pl));
  // Bytes above ASCII fail whether char is signed or not: as negative values they are below 0x20,
  // as positive ones above 0x7E.
  if (pl.purpose.empty() || pl.purpose.size() > 64 ||
      !std::all_of(pl.purpose.begin(), pl.purpose.end(),
                   [](char c) { return c >= 0x20 && c <= 0x7E; }))
    return Fail("reserve purpose must be 1-64 printable ASCII characters");
  std::optional<IPPrefix> prefix = CanonicalIPv6(pl.prefix);
  if (!prefix) return Fail("reserve must be one canonical IPv6 prefix");
  const std::string text = prefix->String();
  // Points into the state's vector, which is safe to hold because no block is added or removed
  // before the push below.
  ParentBlock* block = nullptr;
  for (ParentBlock& b : s_.parent_blocks)
    if (Inside(*prefix, b.prefix)) block = &b;
  if (!block) return Fail(fmt::format("{} isn't inside a parent block", text));
  for (const IPPrefix& r : block->reserved)
    if (Overlap(*prefix, r)) return Fail(fmt::format("{} overlaps reserved {}", text, r.String()));
  if (full()) {
    // Sorted by prefix so that, with several overlaps, the refusal names the lowest one, whatever
    // order the map has. The pointers refer to the map's own org ids, and the map doesn't change
    // meanwhile.
    std::vector<std::pair<IPPrefix, const std::string*>> allocations;
    for (const auto& [a, org] : s_.allocated)
      if (Result<IPPrefix> ap = IPPrefix::Parse(a)) allocations.emplace_back(*ap, &org);
    std::sort(allocations.begin(), allocations.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [a, org] : allocations)
      if (Overlap(*prefix, a))
        return Fail(fmt::format("{} overlaps {}, already allocated to {}", text, a.String(), *org));
  }
  // The first change to the state; a return above this point leaves it untouched. The prefix now
  // blocks later reserves and allocations that overlap it.
  block->reserved.push_back(*prefix);
  s_.korvel_oseq = st.oseq;
  s_.korvel_last = p.Hash;
  // Regions are appended in log order, the order in which ProposeNATAllocation tries them.
  if (pl.purpose == kNATRegionPurpose) s_.nat_regions.push_back(*prefix);
  return Ok();
}

// The first parent block that holds the prefix decides. In fd14::/16 with fd14:4fbb:fff0::/44
// reserved, fd14:4fbb:fff5::/48 is refused as an overlap and fd14:4fbb:1::/48 passes.
Status Rules::allocatable(const IPPrefix& prefix) const {
  for (const ParentBlock& b : s_.parent_blocks) {
    if (!Inside(prefix, b.prefix)) continue;
    for (const IPPrefix& r : b.reserved)
      if (Overlap(prefix, r))
        return Fail(fmt::format("{} overlaps reserved {}", prefix.String(), r.String()));
    return Ok();
  }
  return Fail(fmt::format("{} isn't inside a parent block", prefix.String()));
}

Status State::Apply(const Parsed& p, int64_t gseq,
                    const std::optional<protocol::PublicKey>& allocator) {
  return Rules(*this).Apply(p, gseq, allocator);
}

// Asks about a zone not yet in the log, so earlier zone domains don't count, whereas a logged zone
// statement may still use them.
Status State::CheckZone(std::string_view org, std::string_view zone) const {
  return checkZone(*this, org, zone, /*logged=*/false);
}

}  // namespace korvel::registry
