/*
 * Makes a new grant offer: checks the request, builds the grant's first document, signs and
 * records it at the grantor, then sends it to the grantee. Checks on the request come first, then
 * the registry look-ups and the grantor's transaction, which also fills in the endpoints, names
 * and zone before signing. A refusal before the recording step leaves no grant row; after it, the
 * grantee's answer decides whether the row stays, stays as undelivered or is removed.
 */
#include <fmt/format.h>

#include <algorithm>

#include "base/grant_doc_kind.h"
#include "base/ids.h"
#include "base/random.h"
#include "core/core.h"
#include "core/netpolicy/grant_unshared.h"
#include "core/netpolicy/groups.h"
#include "core/netpolicy/membership.h"
#include "core/org/orgs.h"
#include "core/org/v0guard.h"
#include "core/service/errors.h"
#include "grants/docs.h"
#include "registry/state.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/store.h"

namespace korvel::grants {

namespace db = store::db;

namespace offer_cc {

bool ProtoOK(std::string_view p) { return p == "tcp" || p == "udp" || p == "icmp" || p == "any"; }

}  // namespace offer_cc

// An answer can hold both an error and the grant's info: the offer then stands here, and only its
// delivery, or its removal after a refusal, failed. A refusal comes without info, so callers must
// look at both fields.
InfoAnswer Docs::Offer(const Context& ctx, const OfferReq& req) {
  auto refused = [](Error e) { return InfoAnswer{.err = Fail(std::move(e))}; };
  if (!req.Resources.nat.empty()) return refused(core::Refusef("{}", kNATRefusal));
  if (!req.GranteeGroups.empty())
    return refused(core::Refusef(
        "an offer names no partner groups (decision 451): the partner picks which of its own "
        "devices use the share, by its own tags, after accepting"));
  if (!req.Resources.devices.empty())
    return refused(core::Refusef(
        "a new offer shares tags, not devices (decision 447): put a tag on the devices (`korvel "
        "group add`) and offer --groups"));
  for (const std::string& g : req.Resources.groups)
    if (BuiltInTag(g))
      return refused(core::Refusef(
          "{} is a built-in tag: a grant never serves it (it would share every such device; plan "
          "§2)",
          g));
  Result<OrgID> grantor_id = core::storeOrg(req.Grantor);
  if (!grantor_id) return refused(grantor_id.error());
  if (Status guard = core::V0GuardOrg(*Core, ctx, *grantor_id, "grant.offer"); !guard)
    return refused(guard.error());
  if (req.Resources.Empty())
    return refused(core::Refusef("a grant names at least one resource (devices or groups)"));
  if (req.Ports.empty())
    return refused(core::Refusef("a grant names ports and the grantee groups that may use it"));
  for (const Port& p : req.Ports)
    if (p.port.empty() || !offer_cc::ProtoOK(p.proto))
      return refused(core::Refusef("port {}", PortText(p)));
  // Zero is the one value outside the range that passes: it asks for a grant with no set end. So
  // 45 minutes and 31 days are refused, while exactly 720 h is accepted.
  if (req.TTL != Duration{0} && (req.TTL < kMinTTL || req.TTL > kMaxTTL))
    return refused(core::Refusef(
        "a grant's end is from 1 h to 30 d out (decision 71); leave --ttl out for a grant that "
        "runs until revoked"));
  const std::string visibility = req.Visibility.empty() ? "unlisted" : req.Visibility;
  Result<RegOrg> grantor = fed_.registryOrg(ctx, NamedOrg(req.Grantor));
  if (!grantor) return refused(grantor.error());
  Result<RegOrg> grantee = fed_.registryOrg(ctx, NamedOrg(req.Grantee));
  if (!grantee) return refused(grantee.error());
  const std::string to = grantee->org->id;
  // Compares the id the registry answered, not the request's text, so an org that names itself by
  // its handle is caught too.
  if (to == req.Grantor.Text()) return refused(core::Refusef("an org can't grant to itself"));

  // ts, ends_at and not_after all derive from this one reading, so they can't drift apart while
  // the code runs.
  const Time t = std::chrono::floor<std::chrono::seconds>(fed_.Now());
  Doc d{.kind = Text(GrantDocKind::kOffer),
        .id = NewID("grt"),
        .seq = 1,
        .author = req.Grantor.Text(),
        .grantor = req.Grantor.Text(),
        .grantee = to,
        .resources = req.Resources,
        .grantee_groups = {std::string(kPartnerPicks)},
        .ports = req.Ports,
        .not_after = DocTime(t + kMaxTTL),
        .urls = Core->URLs,
        .visibility = visibility,
        .ts = DocTime(t)};
  // With a TTL of 2 h, ends_at and not_after both become t + 2 h. Without one, ends_at stays unset
  // but not_after is still t + kMaxTTL, so the document always carries a limit.
  if (req.TTL != Duration{0}) {
    Time end = t + std::chrono::duration_cast<std::chrono::microseconds>(req.TTL);
    d.ends_at = DocTime(end);
    d.not_after = DocTime(end);
  }
  Status checked = Core->DB->InOrg(ctx, req.Grantor, [&](store::Tx& tx) -> Status {
    KORVEL_TRY(korvelProfile(ctx, tx));
    std::vector<db::Device> carriers;
    // One shared tag is enough: for an offer of "web", a device tagged "ops" and "web" is a
    // carrier, and one tagged only "ops" isn't.
    for (db::Device& dev : KORVEL_TRY(db::ListDevices(ctx, tx, req.Grantor)))
      if (std::any_of(dev.groups.begin(), dev.groups.end(), [&](const std::string& g) {
            return std::find(req.Resources.groups.begin(), req.Resources.groups.end(), g) !=
                   req.Resources.groups.end();
          }))
        carriers.push_back(std::move(dev));
    KORVEL_TRY(core::ZonesShareWithPartners(ctx, tx, carriers));
    KORVEL_TRY(core::RequireListed(ctx, tx, "grant.offer", req.Resources.groups));
    KORVEL_TRY(core::SwitchOffTechs(ctx, tx, req.Resources.groups));
    // Looks only at the labels the request names; a label the org doesn't have matches nothing
    // here and causes no refusal in this loop.
    if (!req.Names.empty())
      for (const db::Name& n : KORVEL_TRY(db::ListNames(ctx, tx, req.Grantor)))
        if (std::find(req.Names.begin(), req.Names.end(), n.label) != req.Names.end() &&
            n.target.starts_with("nat:"))
          return Fail(
              core::Refusef("{} (the name {} is a NAT resource's)", kNATRefusal, Quote(n.label)));
    Extras x = KORVEL_TRY(grantorExtras(ctx, tx, req.Names));
    d.endpoints = std::move(x.endpoints);
    d.names = std::move(x.names);
    d.grantor_zone = std::move(x.zone);
    return Ok();
  });
  if (!checked) return refused(checked.error());
  // Must come after the transaction above, which still writes to d: the signature is made over the
  // finished document.
  Result<Parsed> signed_offer = sign(ctx, d);
  if (!signed_offer) return refused(signed_offer.error());
  // Recorded before sending, so an offer lost on the way still has a row here that can be re-sent
  // or revoked.
  if (Result<Chain> rec = recordThen(ctx, req.Grantor, *signed_offer, req.Actor); !rec)
    return refused(rec.error());

  Sent s = deliver(ctx, req.Grantor, to, *signed_offer);
  setDelivery(ctx, req.Grantor, d.id, deliveryOf(s));
  if (s.err) return info(ctx, req.Grantor, d.id, Ok());
  // Only a refusal whose answer is verified may remove the recorded offer; an unverified one falls
  // through and is treated as a failed delivery.
  if (s.answer && s.answer->intake && s.answer->Verified) {
    const std::string reason = intakeReason(s.answer->error);
    if (Status dropped = dropRefused(ctx, req.Grantor, d.id, req.Actor, s.answer->error); !dropped)
      return info(ctx, req.Grantor, d.id,
                  Fail(Error::Wrapped(
                      fmt::format("refused at the grantee's intake ({}), and removing the offer "
                                  "here failed (the daily run retries): {}",
                                  reason, dropped.error().text()),
                      dropped.error())));
    return refused(core::Refusef(
        "not offered: {}; once they allow you (grant intake allow), offer again", reason));
  }
  Error why = s.err.error();
  // Changes only the error text: the row stays, and the grantee may still get the offer from a
  // later send.
  if (s.answer && s.answer->intake)
    why = Error::New(fmt::format(
        "the answer says the grantee's intake refused it, but it isn't signed by the grantee's "
        "controller (unverified): {}",
        intakeReason(s.answer->error)));
  return info(ctx, req.Grantor, d.id,
              Fail(Error::Wrapped(fmt::format("offered as {}, but not delivered (the daily run "
                                              "re-sends it until {}; grant revoke --id {} drops "
                                              "it): {}",
                                              d.id, d.not_after, d.id, why.text()),
                                  why)));
}

}  // namespace korvel::grants
