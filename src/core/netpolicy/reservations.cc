/*
 * Keeps reservations and their address leases in step: adding writes both rows, a claim marks the
 * reservation and then moves its lease, and removal deletes both. Hostnames pass through
 * FoldHostname before they are stored or looked up, so every path compares the same key.
 * ClaimAtEnrol works inside the enrolment's transaction and answers rule violations with policy
 * denials, whereas the operator functions open their own transactions and answer with refusals. A
 * lookup that finds no row is often an expected outcome here, so it is told apart from other store
 * errors before those are passed on.
 */
#include "core/netpolicy/reservations.h"

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "base/ids.h"
#include "base/join_code_kind.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/device/device.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/zones.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/service/leases.h"
#include "policy/issuance/records.h"
#include "protocol/answers.h"
#include "protocol/records.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/orgs.h"
#include "store/db/reservations.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace reservations_detail {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The root locale keeps the key independent of the machine's language settings; under Turkish
// rules, for instance, "I" would lower to a dotless i and the same hostname would get another key.
std::string lower(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The detail records below are the JSON bodies of audit entries. Their field names are the
// serialised keys, so renaming one changes what readers of the audit log see.
struct addDetail {
  std::string v4;
  std::string zone;
  std::vector<std::string> groups;
  std::vector<std::string> profiles;
};
BOOST_DESCRIBE_STRUCT(addDetail, (), (v4, zone, groups, profiles))

struct removeDetail {
  std::string v4;
};
BOOST_DESCRIBE_STRUCT(removeDetail, (), (v4))

struct missDetail {
  std::string hostname;
  // Missing when the machine reported no address and was looked up by hostname.
  std::optional<std::string> claim_v4;
  std::string v4;
};
BOOST_DESCRIBE_STRUCT(missDetail, (), (hostname, claim_v4, v4))

struct claimDetail {
  std::string v4;
  std::string zone;
  std::string device;
  std::string reported_hostname;
  // How the reservation was found: "v4" or "hostname".
  std::string by;
};
BOOST_DESCRIBE_STRUCT(claimDetail, (), (v4, zone, device, reported_hostname, by))

// A list as the "%v" verb prints it: "[a b]".
std::string listText(const std::vector<std::string>& v) {
  return fmt::format("[{}]", fmt::join(v, " "));
}

// The text is formatted first and then handed to Errf as an argument of "{}", so braces inside a
// hostname or a nested error aren't read as format fields.
template <class... A>
Error deny(fmt::format_string<A...> f, A&&... args) {
  return protocol::Errf(protocol::kCodePolicyDenied, "{}",
                        fmt::format(f, std::forward<A>(args)...));
}

}  // namespace reservations_detail

namespace rd = reservations_detail;

// A name without a dot is kept whole, because find then gives npos and substr runs to the end. For
// example "WEB.corp" becomes "web".
std::string FoldHostname(std::string_view h) {
  std::string t = rd::lower(protocol::CleanHostname(h));
  return t.substr(0, t.find('.'));
}

// The name is not cut here, so that a domain can be noticed: "web." passes, while "web.corp" is
// refused with "web" suggested. FoldHostname alone would shorten it silently.
Status shortHostname(std::string_view h) {
  std::string t = rd::lower(protocol::CleanHostname(h));
  if (t.ends_with('.')) t.pop_back();
  if (t.find('.') != std::string::npos)
    return Fail(Refusef("a reservation is keyed on the device's short hostname: give {}, not {}",
                        Quote(FoldHostname(h)), Quote(h)));
  return Ok();
}

std::optional<std::vector<std::string>> sortedCopy(
    const std::optional<std::vector<std::string>>& list) {
  if (!list) return std::nullopt;
  std::vector<std::string> out = *list;
  std::ranges::sort(out);
  return out;
}

// The checks that need no store come first; those on the range, the address and the zone share one
// transaction with the inserts, so a failure leaves neither a reservation nor a lease behind.
Result<db::Reservation> AddReservation(Core& c, const Context& ctx, const OrgID& org,
                                       std::string_view hostname, const IPAddr& v4,
                                       std::string_view zone,
                                       const std::vector<std::string>& groups,
                                       const std::vector<std::string>& profiles,
                                       std::string_view actor) {
  std::string name = FoldHostname(hostname);
  if (name.empty()) return Fail(Refusef("a reservation needs the device's hostname"));
  KORVEL_TRY(shortHostname(hostname));
  for (const std::string& g : groups)
    if (std::ranges::find(policy::issuance::ReservedGroups, g) !=
        policy::issuance::ReservedGroups.end())
      return Fail(
          Refusef("group {} is reserved: a reservation's groups are a device's own", Quote(g)));
  db::Reservation out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::Org o = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
    if (!o.v4_prefix)
      return Fail(Refusef(
          "the org keeps no IPv4 range: reservations are for a migrated org's v0 addresses"));
    // Masking clears the host bits, so Addr() below is the network address even if the stored
    // prefix was written with a host part.
    IPPrefix r = o.v4_prefix->Masked();
    if (!v4.Is4() || !r.Contains(v4) || v4 == r.Addr() || !r.Contains(v4.Next()))
      return Fail(
          Refusef("{} isn't a device address in the org's range {}", v4.String(), r.String()));
    auto held = db::GetReservationByAddr(ctx, tx, db::OrgAndV4Addr{tx.Org(), v4});
    if (held)
      return Fail(Refusef("{} is reserved already, for {}", v4.String(), Quote(held->hostname)));
    // No row is the good case: the address is unreserved. Another error must stop the add, or a
    // failed read would pass for a free address.
    if (!Is(held.error(), store::kErrNoRows)) return Fail(held.error());
    // A reservation can't take over an address that is leased already, whatever the lease's
    // purpose.
    for (const db::AddrLease& l : KORVEL_TRY(db::ListLeases(ctx, tx, tx.OrgText())))
      if (l.addr == v4) return Fail(Refusef("{} is in use (a {} lease)", v4.String(), l.purpose));
    // From here on the zone that memberZone answers is used, both in the row and in the audit
    // entry, not the argument as given.
    std::string z = KORVEL_TRY(memberZone(ctx, tx, zone, profiles, "default_zone"));
    KORVEL_TRY(RequireListed(ctx, tx, "reservation.add", groups));
    KORVEL_TRY(db::InsertReservation(
        ctx, tx,
        db::InsertReservationParams{tx.Org(), name, v4, z, groups, profiles, std::string(actor)}));
    KORVEL_TRY(db::InsertReservationLease(ctx, tx, db::OrgAndAddr{tx.Org(), v4}));
    out = KORVEL_TRY(db::GetReservationByAddrForUpdate(ctx, tx, db::OrgAndV4Addr{tx.Org(), v4}));
    Audit(ctx, tx, actor, "reservation.add", name, rd::addDetail{v4.String(), z, groups, profiles});
    return Ok();
  }));
  return out;
}

Result<std::vector<ReservationView>> ListReservations(Core& c, const Context& ctx,
                                                      const OrgID& org) {
  std::vector<ReservationView> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Clearing first means that a repeated run of this callback can't list rows twice.
    out.clear();
    for (db::Reservation& r : KORVEL_TRY(db::ListReservations(ctx, tx, tx.Org()))) {
      // The row is moved into the view, so the code below reads claimed_by from v; r no longer
      // holds dependable values.
      ReservationView v{std::move(r), Text(ReservationState::kOpen), "", ""};
      if (v.claimed_by) {
        v.state = Text(ReservationState::kClaimed);
        auto dev = db::GetDevice(ctx, tx,
                                 db::OrgNamedDevice{tx.Org(), korvel::NamedDevice(*v.claimed_by)});
        if (dev) {
          v.device_name = dev->name;
          v.device_status = Text(dev->status);
        } else if (!Is(dev.error(), store::kErrNoRows)) {
          // A claimant without a device row doesn't fail the list: the reservation still shows as
          // claimed, with the device's name and status blank.
          return Fail(dev.error());
        }
      }
      out.push_back(std::move(v));
    }
    return Ok();
  }));
  return out;
}

// Expects a name that is folded already and matches it as given.
Result<db::Reservation> reservationByHost(const Context& ctx, store::Tx& tx, std::string_view name,
                                          std::string_view how) {
  if (name.empty()) return Fail(store::kErrNoRows);
  auto rows = KORVEL_TRY(db::ListReservationsByHostnameForUpdate(
      ctx, tx, db::ListReservationsByHostnameForUpdateParams{tx.Org(), std::string(name)}));
  if (rows.empty()) return Fail(store::kErrNoRows);
  if (rows.size() == 1) return rows[0];
  std::vector<std::string> addrs;
  for (const db::Reservation& r : rows) addrs.push_back(r.v4_addr.String());
  // A hostname is only a label and may be shared, so picking one of several rows could give a
  // machine another's address. The refusal lists them instead.
  return Fail(Refusef("hostname {} holds {} reservations ({}): name one by its address ({})",
                      Quote(name), rows.size(), fmt::join(addrs, ", "), how));
}

// Finds the reservation by address or hostname, allocates on a permitted miss, and otherwise runs
// every check before the first write. A code without a rule answers an empty optional, which isn't
// an error: the enrolment then has no claim to apply.
Result<std::optional<EnrolClaim>> ClaimAtEnrol(const Context& ctx, store::Tx& tx,
                                               const std::optional<IPPrefix>& range,
                                               std::string_view reported,
                                               const std::optional<IPAddr>& claim_v4,
                                               std::string_view kind, const db::JoinCode& code,
                                               const DeviceID& device_id, Time now) {
  auto rule = db::GetJoinCodeReservations(ctx, tx, db::OrgAndHash{tx.Org(), code.hash});
  if (!rule) {
    if (Is(rule.error(), store::kErrNoRows)) return std::optional<EnrolClaim>();
    return Fail(rule.error());
  }
  if (code.kind != JoinCodeKind::kDevice && code.kind != JoinCodeKind::kFleet)
    return Fail(rd::deny("only a device or fleet code claims reservations"));
  if (!range) return Fail(rd::deny("the org keeps no IPv4 range to reserve from"));
  std::string host = FoldHostname(reported);
  const std::string& device = device_id.Text();

  std::string what;
  Result<db::Reservation> found = Fail(store::kErrNoRows);
  // A reported address decides alone. If nothing is reserved for it, the hostname is not tried as
  // a second key and the case counts as a miss.
  if (claim_v4) {
    what = claim_v4->String();
    if (!range->Contains(*claim_v4))
      return Fail(rd::deny("claim_v4 {} isn't an address in the org's range", what));
    found = db::GetReservationByAddrForUpdate(ctx, tx, db::OrgAndV4Addr{tx.Org(), *claim_v4});
  } else {
    what = fmt::format("hostname {}", Quote(host));
    found = reservationByHost(ctx, tx, host, "the device's v0 address, claim_v4");
    // A shared hostname comes back as an operator refusal; the device needs it as a policy denial
    // with the same text.
    if (!found && Is(found.error(), kErrRefused)) return Fail(rd::deny("{}", found.error().text()));
  }

  if (!found && Is(found.error(), store::kErrNoRows)) {
    // Any rule other than "allocate" turns a miss into a denial, so the machine doesn't silently
    // come up with a new address.
    if (*rule != "allocate")
      return Fail(rd::deny("no reservation for {}, and this code allocates none", what));
    IPAddr v4 = KORVEL_TRY(AllocV4(ctx, tx, *range, kind, device));
    Audit(ctx, tx, "device:" + device, "reservation.miss", device,
          rd::missDetail{host, claim_v4 ? std::optional(claim_v4->String()) : std::nullopt,
                         v4.String()});
    KORVEL_TRY(db::InsertEvent(
        ctx, tx,
        db::InsertEventParams{
            tx.Org(), device, now, "reservation_miss",
            fmt::format("no reservation for {}: allocated {}", what, v4.String())}));
    // On a miss there is no reservation to copy from, so zone and profiles come from the join
    // code.
    return std::optional(EnrolClaim{v4, code.zone, code.profiles, "", true, false});
  }
  if (!found) return Fail(found.error());

  const db::Reservation& r = *found;
  if (r.claimed_by)
    return Fail(rd::deny("the reservation for {} is claimed by another device", what));
  // Order doesn't matter but repeats do: [ops, web] matches [web, ops], while [web, web] doesn't
  // match [web].
  if (sortedCopy(r.groups) != sortedCopy(code.groups))
    return Fail(rd::deny("the reservation for {} has groups {}, this code {}: they must match",
                         what, rd::listText(r.groups), rd::listText(code.groups)));
  if (!range->Contains(r.v4_addr))
    return Fail(rd::deny("the reservation for {} isn't in the org's range", what));
  // Checks that the stored zone and profiles still go together, since either may have stopped
  // being valid after the reservation was added. The answered zone isn't used; the claim hands out
  // r.zone.
  if (auto z = memberZone(ctx, tx, r.zone, r.profiles, "default_zone"); !z)
    return Fail(rd::deny("the reservation for {}: {}", what, z.error().text()));
  auto claimed =
      db::ClaimReservation(ctx, tx, db::ClaimReservationParams{tx.Org(), r.v4_addr, device, now});
  // No row back means that the claim found nothing open to mark, which is answered like the
  // claimed_by test above.
  if (!claimed) {
    if (Is(claimed.error(), store::kErrNoRows))
      return Fail(rd::deny("the reservation for {} is claimed by another device", what));
    return Fail(claimed.error());
  }
  int64_t moved = KORVEL_TRY(db::ClaimReservationLease(
      ctx, tx, db::ClaimReservationLeaseParams{tx.Org(), r.v4_addr, device, std::string(kind)}));
  // Exactly one lease must move to the device. Otherwise reservation and lease disagree, which is
  // an internal error and not a denial. The reservation is already marked claimed by now, so the
  // caller must not commit after this error.
  if (moved != 1)
    return Fail(Error::New(fmt::format("core: the reservation for {} holds no open lease on {}",
                                       what, r.v4_addr.String())));
  // Only a claim by address can mismatch, as a lookup by hostname has matched the name already.
  // The claim still succeeds; the event tells operators that the machine reports another name than
  // the reserved one.
  bool mismatch = claim_v4 && r.hostname != host;
  Audit(ctx, tx, "device:" + device, "reservation.claim", r.hostname,
        rd::claimDetail{r.v4_addr.String(), r.zone, device, host, claim_v4 ? "v4" : "hostname"});
  if (mismatch)
    KORVEL_TRY(db::InsertEvent(
        ctx, tx,
        db::InsertEventParams{tx.Org(), device, now, "reservation_hostname_mismatch",
                              fmt::format("claimed {}, reserved for hostname {}, "
                                          "reporting {}",
                                          r.v4_addr.String(), Quote(r.hostname), Quote(host))}));
  return std::optional(EnrolClaim{r.v4_addr, r.zone, r.profiles, r.hostname, false, mismatch});
}

// Passes a device without an IPv4 address, one whose address isn't reserved, and one that holds
// the reservation itself. A reservation nobody has claimed yet refuses the device too.
Status reservedAddr(const Context& ctx, store::Tx& tx, const db::Device& device) {
  if (!device.v4_addr) return Ok();
  auto r = db::GetReservationByAddr(ctx, tx, db::OrgAndV4Addr{tx.Org(), *device.v4_addr});
  if (!r) {
    if (Is(r.error(), store::kErrNoRows)) return Ok();
    return Fail(r.error());
  }
  if (r->claimed_by && *r->claimed_by == device.id) return Ok();
  return Fail(
      Refusef("{} is reservation {}'s address now: enrol the box again with the org's cutover code",
              device.v4_addr->String(), Quote(r->hostname)));
}

Result<ReservationRelease> ReleaseReservation(Core& c, const Context& ctx, const OrgID& org,
                                              std::string_view hostname,
                                              const std::optional<IPAddr>& v4, bool remove,
                                              std::string_view actor) {
  // Kept outside the callback because the steps after the lookup use this copy once its
  // transaction has ended.
  db::Reservation r;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    auto found = v4 ? db::GetReservationByAddrForUpdate(ctx, tx, db::OrgAndV4Addr{tx.Org(), *v4})
                    : reservationByHost(ctx, tx, FoldHostname(hostname), "--v4");
    // Only the no-row case becomes kErrNotFound; the refusal for a shared hostname goes through
    // unchanged, so the operator sees the addresses to choose from.
    if (!found) return Fail(Is(found.error(), store::kErrNoRows) ? kErrNotFound : found.error());
    r = std::move(*found);
    return Ok();
  }));

  // A claimed reservation is never deleted here, even with remove: the operator has to release it
  // first and then call again.
  if (r.claimed_by) {
    if (remove)
      return Fail(
          Refusef("{} is claimed by {}: release it first (that revokes the device), then remove it",
                  Quote(r.hostname), *r.claimed_by));
    // The reservation's claimant is a stored device's id.
    KORVEL_TRY(RevokeDevice(c, ctx, org,
                            KORVEL_TRY(ids::Known<DeviceID>("device id", *r.claimed_by)), actor));
    return ReservationRelease{.hostname = r.hostname, .state = "open", .revoked = *r.claimed_by};
  }
  if (!remove)
    return Fail(Refusef("{} is open already (--remove deletes it and frees its address)",
                        Quote(r.hostname)));
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n =
        KORVEL_TRY(db::DeleteOpenReservation(ctx, tx, db::OrgAndV4Addr{tx.Org(), r.v4_addr}));
    if (n != 1)
      return Fail(Refusef("{} was claimed meanwhile: release it first", Quote(r.hostname)));
    // The lease goes in the same transaction as the reservation; left behind, it would keep the
    // address in use and AddReservation would refuse it.
    KORVEL_TRY(db::DeleteReservationLease(ctx, tx, db::OrgAndAddr{tx.Org(), r.v4_addr}));
    Audit(ctx, tx, actor, "reservation.remove", r.hostname, rd::removeDetail{r.v4_addr.String()});
    return Ok();
  }));
  return ReservationRelease{.hostname = r.hostname, .state = "removed", .v4 = r.v4_addr.String()};
}

}  // namespace korvel::core
