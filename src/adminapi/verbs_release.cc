/*
 * Turns the release verbs' calls into calls on the core and shapes their answers as JSON.
 * releaseVerbs ties each verb to its role, flags, arguments and run function; withOrg wraps those
 * that act on one org, so they receive an OrgID, while halt, unhalt and rings-sync take none.
 * Functions that take a component pass through releaseArgs first, and a refusal there ends the
 * call before the core is reached. The functions keep no state of their own between calls.
 */
#include "adminapi/verbs_release.h"

#include <algorithm>
#include <boost/json.hpp>
#include <map>
#include <optional>
#include <utility>

#include "adminapi/server.h"
#include "adminapi/verbs_common.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/semver.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/jobs.h"
#include "core/ports/releases.h"
#include "core/release/org_rings.h"
#include "core/service/errors.h"
#include "store/db/releases.h"
#include "store/store.h"

namespace korvel::adminapi {

using adminclient::Args;

namespace verbs_release {

namespace db = store::db;

// The ring names releaseArgs accepts. "default" isn't among them because it is turned into "main"
// before the lookup.
const char* const kRingOrder[] = {"canary", "early", "main", "late"};

// Makes a required string argument, so a verb that doesn't need a value leaves the argument out of
// its row altogether.
adminclient::Arg arg(std::string name, std::string help) {
  return {.name = std::move(name), .type = "string", .required = true, .help = std::move(help)};
}
// These constants are built at program start, so releaseVerbs must not be called from another
// file's static initialiser, where they may not exist yet.
const adminclient::Arg kComponent = arg("component", "agent | dadaze");
const adminclient::Arg kRing = arg("ring", "canary | early | main | late (default = main)");
const adminclient::Arg kWithhold = arg("version", "the version to withhold (e.g. 0.9.3)");
const adminclient::Arg kOfferAgain = arg("version", "the version to offer again");

// "withheld" appears only when there is a reason to tell, so readers can take its absence as a
// free offer. Boost.JSON keeps the insertion order, which fixes the order of the keys in the
// answer.
boost::json::value offerJSON(const core::ReleaseOffer& o) {
  boost::json::object out{{"component", o.component},
                          {"version", o.version},
                          {"manifest_url", o.manifest_url},
                          {"source", o.source}};
  if (!o.withheld.empty()) out["withheld"] = o.withheld;
  return out;
}

// write and dry are neighbouring bools given by position, so swapping them in a call compiles
// without complaint. A verb with a blank, such as "override drop", is still one verb text.
Verb row(std::string verb, VerbRole role, bool write, bool dry, std::string help,
         std::vector<adminclient::Arg> args, RunFn run) {
  Verb v{.noun = "release",
         .verb = std::move(verb),
         .help = std::move(help),
         .args = std::move(args),
         .write = write,
         .dry_run = dry,
         .role = std::move(role)};
  v.Run = std::move(run);
  return v;
}

RunAnswer suppress(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  Result<ReleaseArgs> ra = releaseArgs(a, true);
  if (!ra) return {.answer = nullptr, .err = Fail(ra.error())};
  // ok turns the core's status into the answer, and the actor's text goes along so the change can
  // be put to a name.
  return ok(core::SuppressRelease(s.core(), ctx, org, *ra, Actor(p)));
}

RunAnswer unsuppress(const Context& ctx, Server& s, Principal p, const Args& a, const OrgID& org) {
  Result<ReleaseArgs> ra = releaseArgs(a, true);
  if (!ra) return {.answer = nullptr, .err = Fail(ra.error())};
  return ok(core::UnsuppressRelease(s.core(), ctx, org, *ra, Actor(p)));
}

RunAnswer overrideDrop(const Context& ctx, Server& s, Principal p, const Args& a,
                       const OrgID& org) {
  // No version is read from the caller: the one dropped is learned from the core's result and told
  // in the answer.
  Result<ReleaseArgs> ra = releaseArgs(a, true, false);
  if (!ra) return {.answer = nullptr, .err = Fail(ra.error())};
  const ReleaseArgs& r = *ra;
  Result<core::DroppedOverride> d = core::DropReleaseOverride(s.core(), ctx, org, r, Actor(p));
  if (!d) return {.answer = nullptr, .err = Fail(d.error())};
  const db::DroppedReleaseOverride& dropped = d->dropped;
  // offer_after is null when the ring is offered nothing once the override is gone; otherwise it
  // is the offer in the shape offerJSON gives.
  boost::json::object out{
      {"component", r.component},
      {"ring", r.ring},
      {"version", dropped.version},
      {"signing_level", dropped.signing_level},
      {"expires_at", toJSON(dropped.expires_at)},
      {"offer_after", d->after ? offerJSON(*d->after) : boost::json::value(nullptr)}};
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer halt(const Context& ctx, Server& s, Principal p, const Args& a) {
  // No ring is asked for, since a halt is kept by component and version alone.
  Result<ReleaseArgs> ra = releaseArgs(a, false);
  if (!ra) return {.answer = nullptr, .err = Fail(ra.error())};
  return ok(core::HaltRelease(s.core(), ctx, *ra, Actor(p)));
}

RunAnswer unhalt(const Context& ctx, Server& s, Principal p, const Args& a) {
  Result<ReleaseArgs> ra = releaseArgs(a, false);
  if (!ra) return {.answer = nullptr, .err = Fail(ra.error())};
  return ok(core::UnhaltRelease(s.core(), ctx, *ra, Actor(p)));
}

RunAnswer status(const Context& ctx, Server& s, Principal, const Args&, const OrgID& org) {
  Result<std::string> census = core::ReadReleaseCensus(s.core(), ctx, org);
  if (!census) return {.answer = nullptr, .err = Fail(census.error())};
  // The census arrives as JSON text and is parsed, so that the answer nests it as a value and not
  // as one quoted string.
  Result<boost::json::value> v = json::Parse(*census);
  if (!v) return {.answer = nullptr, .err = Fail(v.error())};
  return {.answer = std::move(*v), .err = Ok()};
}

RunAnswer rings(const Context& ctx, Server& s, Principal p, const Args&, const OrgID& org) {
  // The time is taken once and used for the read and for both expiry checks below, so one answer
  // can't judge two of them by different moments.
  Time now = core::Clock(s.core());
  Result<core::OrgRings> read = core::ReadOrgRings(s.core(), ctx, org, now);
  if (!read) return {.answer = nullptr, .err = Fail(read.error())};
  const std::optional<core::ReleaseLadder>& ladder = read->ladder;
  boost::json::object offers;
  // A ring that is read with no offers still gets an empty object, so it shows up in the answer as
  // having none.
  for (const auto& [ring, got] : read->offers) {
    boost::json::object byComponent;
    for (const auto& [component, offer] : got) byComponent[component] = offerJSON(offer);
    offers[ring] = std::move(byComponent);
  }
  const core::RingsMirror& mirror = read->mirror;
  bool stale = false;
  // Without a ladder nothing is stale. With one, an expiry that can't be parsed counts as stale,
  // and so does one equal to now, since only a later time passes.
  if (ladder) {
    Result<Time> exp = ParseRFC3339(ladder->expires_at);
    stale = !exp || !(*exp > now);
  }
  // True only for a mirror with a version above 0 and an expiry still ahead that lists this org.
  // The check for a missing expiry must come before it is dereferenced.
  bool orgCanary = mirror.version > 0 && mirror.expires_at && *mirror.expires_at > now &&
                   std::ranges::find(mirror.canary_orgs, org.Text()) != mirror.canary_orgs.end();
  boost::json::object out{{"rings", toJSON(read->rings)},
                          {"offers", std::move(offers)},
                          {"overrides", toJSON(read->overrides)},
                          {"ladder_version", ladder ? ladder->version : 0},
                          {"ladder_expires_at", ladder ? ladder->expires_at : ""},
                          {"ladder_stale", stale},
                          {"rings_version", mirror.version},
                          {"org_canary", orgCanary}};
  // The mirror carries the list of canary orgs, which can name orgs other than the one asked
  // about, so only the operator gets it.
  if (p.Operator) out["rings_json"] = toJSON(mirror);
  return {.answer = std::move(out), .err = Ok()};
}

RunAnswer ringsSync(const Context& ctx, Server& s, Principal, const Args&) {
  Result<core::RingsMirror> m = s.core().Jobs->SyncRings(ctx);
  // Without a runner, or without its sync, the refusal as it stands; the
  // sync's own failure is refused with its text.
  if (!m && (Is(m.error(), core::ports::kErrNoJobRunner) || Is(m.error(), core::kErrNotBuilt)))
    return {.answer = nullptr, .err = Fail(m.error())};
  // The text is passed as an argument and not as the format, so braces inside it are printed as
  // they are.
  if (!m) return {.answer = nullptr, .err = Fail(core::Refusef("{}", m.error().text()))};
  return {.answer = toJSON(*m), .err = Ok()};
}

}  // namespace verbs_release

Result<ReleaseArgs> releaseArgs(const Args& a, bool with_ring, bool with_version) {
  ReleaseArgs r{.component = adminclient::Str(a, "component")};
  // Kept as typed for the refusal, while the stored version loses one leading "v": "v0.9.3"
  // becomes "0.9.3", but "vv1.2.3" leaves "v1.2.3" and is refused.
  std::string given = adminclient::Str(a, "version");
  if (r.component != "agent" && r.component != "dadaze")
    return Fail(core::Refusef("--component must be agent or dadaze"));
  if (with_version) {
    r.version = given.starts_with('v') ? given.substr(1) : given;
    if (!Version::ParseLadder(r.version))
      return Fail(core::Refusef("--version {}: MAJOR.MINOR.PATCH", Quote(given)));
  }
  // The ring stays empty here, even if the caller gave one.
  if (!with_ring) return r;
  std::string ring = adminclient::Str(a, "ring");
  // Must come before the lookup, which doesn't know "default". The refusal quotes the argument
  // again as it was given.
  if (ring == "default") ring = "main";
  if (std::ranges::find(verbs_release::kRingOrder, ring) == std::end(verbs_release::kRingOrder))
    return Fail(core::Refusef("--ring {}: canary, early, main or late",
                              Quote(adminclient::Str(a, "ring"))));
  r.ring = ring;
  return r;
}

std::vector<Verb> releaseVerbs() {
  using namespace verbs_release;
  std::vector<Verb> out;
  // The two flags are write and dry run. The verbs that change one org's releases can be tried
  // dry; halt, unhalt and rings-sync write without that choice.
  out.push_back(row("suppress", VerbRole::kAdmin, true, true,
                    "withhold a failed version from one of the org's rings: its devices stay "
                    "where they are while it would be offered",
                    {orgArg, kComponent, kRing, kWithhold}, withOrg(suppress)));
  out.push_back(row("unsuppress", VerbRole::kAdmin, true, true,
                    "lift a suppression: the version is offered again when the ring's offer is it",
                    {orgArg, kComponent, kRing, kOfferAgain}, withOrg(unsuppress)));
  out.push_back(row("override drop", VerbRole::kAdmin, true, true,
                    "drop the org's live override for one ring (a frozen `release target` row): "
                    "the ring follows the ladder or the floor, as if it had expired",
                    {orgArg, kComponent, kRing}, withOrg(overrideDrop)));
  out.push_back(row("halt", VerbRole::kOperator, true, false,
                    "withhold a version from every org, pins and the security floor included; "
                    "never advances anything",
                    {kComponent, kWithhold}, halt));
  out.push_back(row("unhalt", VerbRole::kOperator, true, false,
                    "lift a halt: the version is offered again wherever the ladder, an override "
                    "or the floor offers it",
                    {kComponent, kOfferAgain}, unhalt));
  // The two reads answer an "org_" text not of the form as an org the store
  // doesn't hold, which such a text never names.
  out.push_back(row("status", VerbRole::kViewer, false, false,
                    "the release census: per ring, the offer (and its source) vs the versions "
                    "active devices run, and the failed releases on record",
                    {orgArg}, withOrg(status, store::kErrNoSuchOrg)));
  out.push_back(row("rings", VerbRole::kViewer, false, false,
                    "the org's rings: each ring's offer (ladder, override, floor or beta), its "
                    "live overrides and the ladder version",
                    {orgArg}, withOrg(rings, store::kErrNoSuchOrg)));
  out.push_back(row("rings-sync", VerbRole::kOperator, true, false,
                    "mirror the store's signed rings.json and ladder.json now (verify only: root "
                    "-> trust.json -> rings key; a refused doc leaves its mirror unchanged)",
                    {}, ringsSync));
  return out;
}

}  // namespace korvel::adminapi
