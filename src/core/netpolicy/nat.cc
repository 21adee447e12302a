/*
 * Adds, changes, removes and lists an org's NAT resources. The writes do their lookups, checks and
 * row changes inside one policyTx callback, which reports a refusal by returning it; what must
 * outlive the callback, such as the DNS zone or the removed names, is captured in locals.
 * Publishing and withdrawing names happens after policyTx has succeeded, and not at all in a dry
 * run. An IPv6 resource and its row in the names table are tied by the target text built from the
 * resource id, which is what renaming and removal search for.
 */
#include "core/netpolicy/nat.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/core.h"
#include "core/netpolicy/nat64.h"
#include "core/netpolicy/policy.h"
#include "core/netpolicy/publish.h"
#include "core/netpolicy/zones.h"
#include "core/org/netcheck.h"
#include "core/org/orgs.h"
#include "core/service/dns_config.h"
#include "render/nft/v0ruleset.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/models_devices.h"
#include "store/db/models_net.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace nat {

inline constexpr std::string_view kZoneKey = "default_nat_zone";

// Folds only A to Z, whatever the locale. Other bytes pass through unchanged, so a label with an
// accented letter is still refused by dnsLabel afterwards.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

bool lowerAlnum(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'); }

// ^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$
bool dnsLabel(std::string_view s) {
  // The empty check also guards front() and back() below, which are undefined on an empty string.
  // The limit of 63 is the pattern's 1 + 61 + 1.
  if (s.empty() || s.size() > 63) return false;
  if (!lowerAlnum(s.front()) || !lowerAlnum(s.back())) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) { return lowerAlnum(ch) || ch == '-'; });
}

// A site with no LAN CIDRs contains no address, so adding any resource to it is refused.
bool inLANs(const db::Site& site, const IPAddr& lan) {
  return std::any_of(site.lan_cidrs.begin(), site.lan_cidrs.end(),
                     [&](const IPPrefix& p) { return p.Contains(lan); });
}

Error notInLANs(const IPAddr& lan) {
  return Refusef("{} isn't in the site's LAN CIDRs", lan.String());
}

// AddNat64 stores this text as the name's target, and renameNATName and RemoveNat find the name by
// comparing against it. Changing the format would cut existing names off from their resources.
std::string target(std::string_view id) { return fmt::format("nat:{}", id); }

Error nameExists(std::string_view label) {
  return Error::Wrap(kErrNameTaken, fmt::format("the name {} already exists", label));
}

// Whole microseconds since the clock's epoch, the unit of published_gen and of the gen handed to
// publishName.
int64_t micros(Time t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// natIcon's answer as the column holds it: empty is none.
Result<std::optional<std::string>> icon(std::string_view text) {
  std::string got = KORVEL_TRY(natIcon(text));
  if (got.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(got));
}

// Passes the stored bytes on as JSON text without parsing them here; an absent column stays
// absent.
std::optional<json::RawJson> rawOf(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  return json::RawJson{std::string(AsText(*b))};
}

}  // namespace nat

Status checkHTTPSFront(const std::optional<HTTPSFront>& front) {
  if (!front) return Ok();
  // lan_port is 64 bits wide, so 65536 is seen as it is and refused, rather than wrapping to 0.
  if (front->lan_port < 1 || front->lan_port > 65535)
    return Fail(Refusef("https: LAN port {} out of range", front->lan_port));
  if (front->upstream != "http" && front->upstream != "https")
    return Fail(Refusef("https: upstream must be http or https"));
  return Ok();
}

NatAttrs natAttrs(const std::optional<std::vector<int64_t>>& ports, std::string_view zone,
                  const std::optional<std::vector<std::string>>& profiles) {
  NatAttrs out{.zone = std::string(zone)};
  // A given but empty list still sets ports; only an absent one leaves them unset.
  if (ports) out.ports = json::RawJson{json::Marshal(*ports)};
  if (profiles) out.profiles = *profiles;
  return out;
}

Status lanFree(const Context& ctx, store::Tx& tx, std::string_view family, const IPAddr& lan,
               const db::Site& site) {
  // Looks through all the org's mappings. Site, family and address must all match to conflict, so
  // one LAN host may have both a v4 and a v6 resource, and two sites may each map the same private
  // address.
  auto rows = KORVEL_TRY(db::ListNatMappings(ctx, tx, tx.OrgText()));
  for (const db::NatMapping& m : rows)
    if (m.site_id == site.id && m.family == family && m.lan_ip == lan)
      return Fail(Error::Wrap(kErrConflict, fmt::format("{} is already mapped at site {} ({})",
                                                        lan.String(), site.slug, m.id)));
  return Ok();
}

Result<AddedNat> AddNat(Core& c, const Context& ctx, const AddNatReq& req) {
  if (req.https || !req.state.empty())
    return Fail(
        Refusef("--https and --state are for IPv6 NAT resources (an IPv4 one has no name)"));
  // Checked before policyTx, so a bad icon is refused without starting a transaction.
  std::optional<std::string> icon = KORVEL_TRY(nat::icon(req.icon));
  // Drawn up front because policyTx is given the id along with the action, and the callback must
  // store that same id in the row.
  AddedNat out{.id = NewID("nat")};
  KORVEL_TRY(
      policyTx(c, ctx, req.org, req.Actor, "nat.add", out.id, req, [&](store::Tx& tx) -> Status {
        db::Site site = KORVEL_TRY(siteByRef(ctx, tx, req.site));
        if (!nat::inLANs(site, req.lan_ip)) return Fail(nat::notInLANs(req.lan_ip));
        if (!site.nat_slice) return Fail(Refusef("the site has no NAT slice"));
        const IPPrefix& slice = *site.nat_slice;
        if (req.nat_ip) {
          // A requested address is checked only for its place in the slice. One that is already
          // taken is left to the database, where nat_ip is unique per org.
          if (!render::nft::SliceHost(slice, *req.nat_ip))
            return Fail(Refusef("NAT IP {} isn't a host address in site {}'s NAT slice {}",
                                req.nat_ip->String(), site.slug, slice.String()));
          out.nat_ip = *req.nat_ip;
        } else {
          auto rows = KORVEL_TRY(db::ListNatMappings(ctx, tx, tx.OrgText()));
          // Holds the addresses of every site and both families, since uniqueness is per org and
          // not per slice. They are compared as text, in the form String() gives.
          std::set<std::string> used;
          for (const db::NatMapping& m : rows) used.insert(m.nat_ip.String());
          auto ip = render::nft::AllocNATIP(slice.String(), used, 0);
          if (!ip) return Fail(Refusef("{}", ip.error().text()));
          out.nat_ip = KORVEL_TRY(IPAddr::Parse(*ip));
        }
        KORVEL_TRY(lanFree(ctx, tx, "v4", req.lan_ip, site));
        NatAttrs attrs = natAttrs(req.ports, req.zone, req.profiles);
        // The row gets memberZone's answer and not the request's zone, which may be empty to mean
        // the default setting.
        std::string zone =
            KORVEL_TRY(memberZone(ctx, tx, attrs.zone, attrs.profiles, nat::kZoneKey));
        // An empty name is stored as none. A given one is kept as typed, without lower-casing or a
        // label check, because no row in the names table goes with it.
        std::optional<std::string> name;
        if (!req.name.empty()) name = req.name;
        return db::InsertNatMapping(ctx, tx,
                                    {.org_id = tx.Org(),
                                     .id = out.id,
                                     .site_id = site.id,
                                     .nat_ip = out.nat_ip,
                                     .lan_ip = req.lan_ip,
                                     .ports = attrs.ports,
                                     .zone = zone,
                                     .profiles = attrs.profiles,
                                     .name = name,
                                     .family = "v4",
                                     .https = std::nullopt,
                                     .icon = icon});
      }));
  return out;
}

Answered<AddNatResult> AddNat64(Core& c, const Context& ctx, const AddNatReq& req) {
  Answered<AddNatResult> out;
  // Moves the result out of the function's local, so it may only be used as the operand of a
  // return.
  auto refuse = [&](Error e) {
    out.err = Fail(std::move(e));
    return std::move(out);
  };
  if (req.nat_ip)
    return refuse(Refusef(
        "--nat-ip is the IPv4 path's: an IPv6 resource's address is its site's /96 plus its LAN "
        "IPv4"));
  // Holds the Result itself, not the icon; the early return below ensures it has a value when the
  // insert unwraps it.
  auto icon = nat::icon(req.icon);
  if (!icon) return refuse(icon.error());
  // Lower-cased before anything uses it, so the taken check, both rows and the answer carry one
  // spelling: "Printer" becomes "printer" in all of them.
  const std::string label = nat::lower(req.name);
  if (label.empty())
    return refuse(Refusef("an IPv6 NAT resource needs --name: it is reached by name"));
  if (!nat::dnsLabel(label)) return refuse(Refusef("name {} isn't a DNS label", Quote(req.name)));
  const std::optional<NameState> named =
      req.state.empty() ? NameState::kInternal : FindEnum<NameState>(req.state);
  // An empty optional is unequal to both states, so a state that FindEnum doesn't find is refused
  // here as well, and the dereference below has a value.
  if (named != NameState::kInternal && named != NameState::kGated)
    return refuse(Refusef(
        "a NAT resource's name is internal or gated, never {}: NAT is never reachable across "
        "orgs (decision 231)",
        req.state));
  const NameState state = *named;
  // The site's prefix takes 96 of the 128 bits, leaving exactly the 32 of an IPv4 address.
  if (!req.lan_ip.Is4()) return refuse(Refusef("lan_ip {} isn't IPv4", req.lan_ip.String()));
  if (Status st = checkHTTPSFront(req.https); !st) return refuse(st.error());

  out.answer = {.nat = NewID("nat"), .family = "v6", .name = label};
  // Taken once, outside the callback, so the published_gen stored with the name and the gen later
  // given to publishName are the same number.
  const int64_t gen = nat::micros(Clock(c));
  std::string zone;
  Status st = policyTx(
      c, ctx, req.org, req.Actor, "nat.add", out.answer.nat, req, [&](store::Tx& tx) -> Status {
        db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
        zone = orgDNSZone(c, org);
        db::Site site = KORVEL_TRY(siteByRef(ctx, tx, req.site));
        if (!nat::inLANs(site, req.lan_ip)) return Fail(nat::notInLANs(req.lan_ip));
        KORVEL_TRY(checkNAT64LAN(req.lan_ip, site));
        KORVEL_TRY(lanFree(ctx, tx, "v6", req.lan_ip, site));
        // This lookup is meant to fail. Only kErrNoRows shows that the label is free; any other
        // error ends the add instead of passing for a free label.
        auto taken = db::GetName(ctx, tx, {.org_id = tx.Org(), .label = label});
        if (taken) return Fail(nat::nameExists(label));
        if (!Is(taken.error(), store::kErrNoRows)) return Fail(taken.error());
        const IPPrefix p96 = KORVEL_TRY(siteNAT64(ctx, tx, org, site));
        const IPAddr addr = NAT64Addr(p96, req.lan_ip);
        out.answer.nat_ip = addr.String();
        NatAttrs attrs = natAttrs(req.ports, req.zone, req.profiles);
        std::string member =
            KORVEL_TRY(memberZone(ctx, tx, attrs.zone, attrs.profiles, nat::kZoneKey));
        std::optional<json::RawJson> https;
        if (req.https) https = json::RawJson{json::Marshal(*req.https)};
        KORVEL_TRY(db::InsertNatMapping(ctx, tx,
                                        {.org_id = tx.Org(),
                                         .id = out.answer.nat,
                                         .site_id = site.id,
                                         .nat_ip = addr,
                                         .lan_ip = req.lan_ip,
                                         .ports = attrs.ports,
                                         .zone = member,
                                         .profiles = attrs.profiles,
                                         .name = label,
                                         .family = "v6",
                                         .https = https,
                                         .icon = *icon}));
        // Written in the same transaction as the mapping, so neither is stored without the other.
        // A gated name starts as "pending" because it is published only after the callback; an
        // internal one has nothing to publish.
        KORVEL_TRY(writeName(ctx, tx, req.org,
                             {.label = label,
                              .target = nat::target(out.answer.nat),
                              .state = state,
                              .published_gen = gen,
                              .publish_state = state == NameState::kGated ? "pending" : "none"}));
        auto devices = KORVEL_TRY(db::ListDevices(ctx, tx, tx.Org()));
        // A missing gateway is no refusal: the rows stay and the caller gets a warning in the
        // answer.
        if (nat64Gateways(devices, site.id).empty())
          out.answer.warning = fmt::format(
              "site {} has no active gateway with {}: the resource renders once one checks in",
              site.slug, kNAT64Cap);
        return Ok();
      });
  // The answer may be partly filled by now, so a caller must judge success by err and not by
  // whether an id is present.
  if (!st) {
    out.err = st;
    return out;
  }
  // A dry run rolled the name back: nothing to publish.
  if (state == NameState::kGated && !store::IsDryRun(ctx)) {
    auto published =
        publishName(c, ctx, req.org, zone, label, c.DNS->SplashAAAA, c.DNS->SplashA, gen, true);
    if (!published) out.err = Fail(published.error());
  }
  return out;
}

Status renameNATName(const Context& ctx, store::Tx& tx, std::string_view label,
                     const db::NatMapping& row) {
  if (!nat::dnsLabel(label)) return Fail(Refusef("name {} isn't a DNS label", Quote(label)));
  auto names = KORVEL_TRY(db::ListNames(ctx, tx, tx.Org()));
  const std::string target = nat::target(row.id);
  // Points into names, which therefore must not be changed while current is in use. One pass finds
  // both the resource's present name and whether the label is taken.
  const db::Name* current = nullptr;
  bool taken = false;
  for (const db::Name& n : names) {
    if (n.target == target) current = &n;  // the last in label order
    if (n.label == label) taken = true;
  }
  // Must come before the taken check: a resource given the label it already has would otherwise
  // collide with its own row.
  if (current && current->label == label) return Ok();
  if (taken) return Fail(nat::nameExists(label));
  if (current) {
    if (current->state != NameState::kInternal)
      return Fail(Refusef(
          "the name {} is {}: rename it with korvel name set and name remove (its publication "
          "moves too)",
          current->label, current->state));
    // A rename is a delete followed by a new row, both in the caller's transaction. A resource
    // with no name row skips the delete and simply gains one.
    KORVEL_TRY(db::DeleteName(ctx, tx, {.org_id = tx.Org(), .label = current->label}));
  }
  // Internal like the row it replaces, since any other state was refused above.
  return writeName(
      ctx, tx, tx.Org(),
      {.label = label, .target = target, .state = NameState::kInternal, .publish_state = "none"});
}

Status SetNat(Core& c, const Context& ctx, const SetNatReq& req) {
  KORVEL_TRY(checkHTTPSFront(req.https));
  if (req.https && req.no_https) return Fail(Refusef("--https and --no-https together"));
  return policyTx(c, ctx, req.org, req.Actor, "nat.set", req.id, req, [&](store::Tx& tx) -> Status {
    auto got = db::GetNatMapping(ctx, tx, {.org_id = tx.Org(), .id = req.id});
    if (!got) return Fail(Error::Wrap(kErrNotFound, fmt::format("nat {}", req.id)));
    const db::NatMapping& row = *got;
    // The update below is given all of these fields, so each starts from the stored value and is
    // replaced only where the request carries a change.
    std::optional<std::string> name = row.name;
    std::optional<json::RawJson> ports = row.ports;
    std::string zone = row.zone;
    std::vector<std::string> profiles = row.profiles;
    std::optional<json::RawJson> https = nat::rawOf(row.https);
    std::optional<std::string> icon = row.icon;

    if (req.icon) icon = KORVEL_TRY(nat::icon(*req.icon));
    // The outer optional says whether ports change, the inner one whether there is a list. Not
    // given keeps the stored ports, null inside clears them, and [443] replaces them. The other
    // two arguments are fillers, as only .ports is read.
    if (req.ports) ports = natAttrs(*req.ports, "", std::nullopt).ports;
    // An empty zone is not stored as such: it goes through memberZone below, as it does when a
    // resource is added.
    if (req.zone) zone = *req.zone;
    if (req.profiles) profiles = *req.profiles;
    // New profiles are checked against the kept zone, a new zone against
    // the kept profiles.
    if (req.zone || req.profiles)
      zone = KORVEL_TRY(memberZone(ctx, tx, zone, profiles, nat::kZoneKey));
    // The family is known only from the row, so this can't sit with the checks made before the
    // transaction.
    if ((req.https || req.no_https) && row.family != "v6")
      return Fail(Refusef("an IPv4 NAT resource has no HTTPS front"));
    if (req.https) https = json::RawJson{json::Marshal(*req.https)};
    if (req.no_https) https.reset();
    if (req.name) {
      if (row.family == "v6") {
        const std::string label = nat::lower(*req.name);
        // The names table changes first and may refuse. The mapping's own name then takes the same
        // label, which keeps the two in step.
        KORVEL_TRY(renameNATName(ctx, tx, label, row));
        name = label;
      } else {
        name = *req.name;  // an IPv4 resource's label has no DNS name behind it
      }
    }
    KORVEL_TRY(db::UpdateNatMapping(ctx, tx,
                                    {.org_id = tx.OrgID,
                                     .id = req.id,
                                     .name = name,
                                     .ports = ports,
                                     .zone = zone,
                                     .profiles = profiles,
                                     .https = https,
                                     .icon = icon}));
    return Ok();
  });
}

Status RemoveNat(Core& c, const Context& ctx, const OrgID& org, std::string_view id,
                 std::string_view actor) {
  std::vector<db::Name> removed;
  std::string zone;
  KORVEL_TRY(policyTx(c, ctx, org, actor, "nat.remove", id, [&](store::Tx& tx) -> Status {
    // Emptied here so that a repeated run of the callback would not leave a name listed twice.
    // ListNat clears its list for the same reason.
    removed.clear();
    auto names = KORVEL_TRY(db::ListNames(ctx, tx, tx.Org()));
    const std::string target = nat::target(id);
    for (db::Name& n : names) {
      if (n.target != target) continue;
      KORVEL_TRY(db::DeleteName(ctx, tx, {.org_id = tx.Org(), .label = n.label}));
      // Moved only after the delete, which still needs n.label. The copies are kept because the
      // withdrawals below run when the rows are gone.
      removed.push_back(std::move(n));
    }
    int64_t n =
        KORVEL_TRY(db::DeleteNatMapping(ctx, tx, {.org_id = tx.Org(), .id = std::string(id)}));
    // No row deleted means the id is unknown in this org.
    if (n == 0) return Fail(kErrNotFound);
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
    zone = orgDNSZone(c, o);
    return Ok();
  }));
  if (store::IsDryRun(ctx)) return Ok();  // the names are still there
  // Every published name is withdrawn, whatever an earlier withdrawal did,
  // so no public record of the resource stays up behind one failure.
  std::vector<Error> failed;
  // A fresh gen, shared by all the withdrawals; the published_gen stored with each name is not
  // reused.
  const int64_t gen = nat::micros(Clock(c));
  for (const db::Name& n : removed) {
    // What counts is the recorded publish_state, not whether the name is gated, so an internal
    // name still marked as published is withdrawn too.
    if (n.publish_state != PublishState::kPublished) continue;
    // A withdrawal is publishName with both address arguments empty. A failure is collected and
    // the loop goes on to the next name.
    auto r = publishName(c, ctx, org, zone, n.label, {}, {}, gen, n.state == NameState::kGated);
    if (!r) failed.push_back(r.error());
  }
  if (failed.empty()) return Ok();
  if (failed.size() == 1) return Fail(failed.front());
  return Fail(Error::Join(std::move(failed)));
}

Result<std::vector<NatInfo>> ListNat(Core& c, const Context& ctx, const OrgID& org) {
  std::vector<NatInfo> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out.clear();
    auto sites = KORVEL_TRY(db::ListSites(ctx, tx, tx.OrgText()));
    // Maps site ids to slugs, so that filling in the rows needs no query per resource.
    std::map<std::string, std::string> slugs;
    for (const db::Site& s : sites) slugs[s.id] = s.slug;
    auto rows = KORVEL_TRY(db::ListNatMappings(ctx, tx, tx.OrgText()));
    for (db::NatMapping& m : rows) {
      // Found before the initialiser below moves m.site_id away. The results keep the order of
      // db::ListNatMappings, as nothing is sorted here.
      auto slug = slugs.find(m.site_id);
      out.push_back({.id = std::move(m.id),
                     .family = std::move(m.family),
                     .nat_ip = m.nat_ip.String(),
                     .lan_ip = m.lan_ip.String(),
                     .name = std::move(m.name),
                     .site = slug == slugs.end() ? "" : slug->second,
                     .site_id = std::move(m.site_id),
                     .ports = std::move(m.ports),
                     .zone = std::move(m.zone),
                     .profiles = std::move(m.profiles),
                     .https = nat::rawOf(m.https),
                     .icon = std::move(m.icon)});
    }
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
