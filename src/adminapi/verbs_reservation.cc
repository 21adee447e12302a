/*
 * Builds the four reservation rows and holds the runs of the two that write. The list and render
 * rows are small lambdas that hand the org straight to one core operation, while add and release
 * first turn argument text into addresses. An argument that fails its check is answered as a
 * refusal before the core is called; otherwise the core's result goes back through answer().
 */
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_sets.h"
#include "base/gotext.h"
#include "base/ip.h"
#include "core/core.h"
#include "core/netpolicy/reservations.h"
#include "core/netpolicy/reservations_render.h"
#include "core/service/errors.h"

namespace korvel::adminapi {

using adminclient::Args;
using adminclient::List;
using adminclient::Str;

namespace verbs_reservation {

RunAnswer add(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  // Only the parse is the verb's: IPv4 and the org's range are the core's.
  Result<IPAddr> v4 = IPAddr::Parse(Str(a, "v4"));
  // Only text that is no address at all stops here: "not-an-ip" is refused with the parser's own
  // words after "--v4: ", while "fd00::9" parses and goes on.
  if (!v4) return {.answer = nullptr, .err = Fail(core::Refusef("--v4: {}", v4.error().text()))};
  return answer(core::AddReservation(s.core(), ctx, org, Str(a, "hostname"), *v4, Str(a, "zone"),
                                     List(a, "groups"), List(a, "profiles"), Actor(p)));
}

RunAnswer release(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  const std::string text = Str(a, "v4"), hostname = Str(a, "hostname");
  // An absent argument reads as empty text, so equality means that both or neither were given.
  // Past this check exactly one of the two is set.
  if (text.empty() == hostname.empty())
    return {
        .answer = nullptr,
        .err = Fail(core::Refusef("name the reservation by --v4 or by --hostname (one of them)"))};
  // Stays empty when the hostname names the reservation, so the core can tell that case from a
  // given address.
  std::optional<IPAddr> v4;
  if (!text.empty()) {
    Result<IPAddr> parsed = IPAddr::Parse(text);
    // The parse is tested first because parsed may be read only when it succeeded. Unlike in add,
    // IPv6 is refused here, and so is the mapped form ::ffff:100.64.0.9.
    if (!parsed || !parsed->Is4())
      return {.answer = nullptr,
              .err = Fail(core::Refusef("--v4 {}: an IPv4 address", Quote(text)))};
    v4 = *parsed;
  }
  return answer(core::ReleaseReservation(s.core(), ctx, org, hostname, v4,
                                         adminclient::Bool(a, "remove"), Actor(p)));
}

}  // namespace verbs_reservation

std::vector<Verb> reservationVerbs() {
  std::vector<Verb> out;
  out.push_back(OrgVerb(
      "reservation", "list", VerbRole::kViewer,
      "the org's reservations by address: hostname, v4, zone, groups, profiles, open or claimed "
      "(and by which device)",
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return answer(core::ListReservations(s.core(), ctx, org));
      }));
  out.push_back(OrgVerb(
      "reservation", "render", VerbRole::kViewer,
      "each reservation's firewall as Korvel renders it for the device that claims it, and each "
      "tag's IPv4 members: what `org standup --policy-diff` compares with v0's, by IP",
      {}, [](const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
        return answer(core::ReservationRenders(s.core(), ctx, org));
      }));
  // The local add is already in scope inside its own initializer, so the run has to be named as
  // verbs_reservation::add; release below is the same.
  Verb add = OrgVerb(
      "reservation", "add", VerbRole::kAdmin,
      "reserve a v0 device's IPv4 address, zone, groups and profiles, keyed by the address, with "
      "its hostname (case-folded; it may repeat): claimed at enrol by a code with "
      "claims_reservations, by the address the device sends (claim_v4) or by an unambiguous "
      "hostname",
      {MakeArg("hostname", "string", true, "the device's hostname as it reports it"),
       MakeArg("v4", "string", true, "the address, inside the org's kept IPv4 range"),
       MakeArg("zone", "string", false, "the device's zone (the org's default_zone if absent)"),
       MakeArg("groups", "list", false, "its tags: the cutover code's (they must match)"),
       MakeArg("profiles", "list", false, "its port profiles (a zone that takes them)")},
      verbs_reservation::add);
  // The flags have to be set before the move into out, which takes the row's contents.
  add.write = true;
  add.batch = true;
  out.push_back(std::move(add));
  Verb release = OrgVerb(
      "reservation", "release", VerbRole::kAdmin,
      "a claimed reservation: revoke its device and reopen it for a retry; an open one with "
      "--remove: delete it and free its address",
      {MakeArg("v4", "string", false, "the reservation's address (its key)"),
       MakeArg("hostname", "string", false, "or its hostname, when it holds only one reservation"),
       MakeArg("remove", "bool", false, "delete an open reservation")},
      verbs_reservation::release);
  release.write = true;
  release.batch = true;
  out.push_back(std::move(release));
  return out;
}

}  // namespace korvel::adminapi
