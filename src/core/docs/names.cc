/*
 * Stores an org's names and sends the matching DNS records. A verb checks its input, then in one
 * transaction reads the old row, changes it, bumps the generation and writes the audit line;
 * records go out after that. Two facts from the old row, whether it was published and whether it
 * was gated, travel past the transaction, because the changed row no longer tells them. Outside a
 * shared transaction SetName and RemoveName publish directly; inside one they queue reconcileName,
 * which reads the row again and publishes what it then says.
 */
#include "core/docs/names.h"

#include <fmt/format.h>

#include <optional>
#include <regex>

#include "base/ids.h"
#include "base/json_impl.h"
#include "base/name_target_kind.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/netpolicy/publish.h"
#include "core/org/orgs.h"
#include "core/org/v0guard.h"
#include "core/service/audit.h"
#include "core/service/dns_config.h"
#include "store/db/core.h"
#include "store/db/devices.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace names {

// Takes 1 to 63 characters: one at each end and up to 61 between, where hyphens may stand. The
// group is optional, so "a" passes, while "-a", "a-" and the empty string fail. Capitals fail too,
// so SetName lower-cases first.
bool dnsLabel(const std::string& label) {
  static const std::regex kLabel("^[a-z0-9]([a-z0-9-]{0,61}[a-z0-9])?$");
  return std::regex_match(label, kLabel);
}

// Changes ASCII letters only and ignores the locale; other bytes stay as they are and dnsLabel
// then refuses them.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Generations are clock readings in microseconds, not a counter kept in the database.
int64_t nowMicro(const Core& c) { return UnixMicro(Clock(c)); }

// The splash server's addresses a gated name publishes (none without DNS
// settings).
std::vector<std::string> splashAAAA(const Core& c) { return c.DNS->SplashAAAA; }
std::vector<std::string> splashA(const Core& c) { return c.DNS->SplashA; }

// A public name sends its target's AAAA set; when it was gated the A set
// it published then is withdrawn with it (an empty A set goes out), so a
// name made public no longer answers with the splash server's address.
Result<std::string> publishPublic(Core& c, const Context& ctx, std::string_view org,
                                  std::string_view zone, std::string_view label, IPAddr addr,
                                  int64_t gen, bool was_gated) {
  return publishName(c, ctx, KORVEL_TRY(storeOrg(org)), zone, label, {addr.String()}, {}, gen,
                     false, was_gated);
}

// Takes no target address, so a gated name can't give away where it points.
Result<std::string> publishGated(Core& c, const Context& ctx, std::string_view org,
                                 std::string_view zone, std::string_view label, int64_t gen) {
  return publishName(c, ctx, KORVEL_TRY(storeOrg(org)), zone, label, splashAAAA(c), splashA(c), gen,
                     true);
}

// Two empty sets make this a withdrawal. The gated argument describes the name as it was before
// the change, not its new state.
Result<std::string> withdraw(Core& c, const Context& ctx, std::string_view org,
                             std::string_view zone, std::string_view label, int64_t gen,
                             bool gated) {
  return publishName(c, ctx, KORVEL_TRY(storeOrg(org)), zone, label, {}, {}, gen, gated);
}

struct SetDetail {
  std::string target;
  std::string state;
};
BOOST_DESCRIBE_STRUCT(SetDetail, (), (target, state))
KORVEL_JSON_LOCAL(korvel::core::names::SetDetail);

Error notFound(std::string_view what, std::string_view id) {
  return Error::Wrap(kErrNotFound, fmt::format("{} {}", what, id));
}

}  // namespace names

std::string ZoneOf(const Core& c, std::string_view handle) {
  return fmt::format("{}.{}", handle, ZoneDomain(c));
}

// Cuts at the first colon only, so an IPv6 address keeps its own: "aaaa:fd00::1" gives the kind
// "aaaa" and the rest "fd00::1". Device and NAT lookups are keyed by the transaction's org as well
// as the id.
Result<IPAddr> resolveTarget(const Context& ctx, store::Tx& tx, std::string_view target,
                             const db::Org& org) {
  size_t colon = target.find(':');
  if (colon == std::string_view::npos)
    return Fail(Refusef("target must be device:<id>, nat:<id> or aaaa:<addr>"));
  std::string_view kind_text = target.substr(0, colon);
  Result<NameTargetKind> kind = ParseEnum<NameTargetKind>(kind_text);
  if (!kind) return Fail(Refusef("target kind {}", Quote(kind_text)));
  std::string rest(target.substr(colon + 1));
  switch (*kind) {
    case NameTargetKind::kAAAA: {
      auto addr = IPAddr::Parse(rest);
      // Text that doesn't parse and an address outside the prefix get the same refusal.
      if (!addr || !org.v6_prefix.Contains(*addr))
        return Fail(Refusef("{} isn't an address inside the org's /48", rest));
      return *addr;
    }
    case NameTargetKind::kDevice: {
      auto d = db::GetDevice(ctx, tx, {.org_id = tx.Org(), .id = korvel::NamedDevice(rest)});
      // A missing row becomes a not-found error that names the id; other database errors pass
      // through unchanged.
      if (!d && Is(d.error(), store::kErrNoRows)) return Fail(names::notFound("device", rest));
      if (!d) return Fail(d.error());
      return d->v6_addr;
    }
    case NameTargetKind::kNat: {
      auto m = db::GetNatMapping(ctx, tx, {.org_id = tx.Org(), .id = rest});
      if (!m && Is(m.error(), store::kErrNoRows)) return Fail(names::notFound("nat", rest));
      if (!m) return Fail(m.error());
      if (m->family != "v6")
        return Fail(
            Refusef("nat {} is an IPv4 NAT resource: names answer AAAA only (ADR-7); add it as an "
                    "IPv6 resource",
                    rest));
      return m->nat_ip;
    }
  }
  // Each case above returns, so this is reached only by an enum value without a case; a new kind
  // needs its own case.
  return Fail(Refusef("target kind {}", Quote(kind_text)));
}

Result<Answered<NameInfo>> SetName(Core& c, const Context& ctx, const OrgID& org_id,
                                   const NameSet& set, std::string_view actor) {
  const std::string_view target = set.target;
  KORVEL_TRY(V0GuardOrg(c, ctx, KORVEL_TRY(storeOrg(org_id)), "name.set"));
  std::string label = names::lower(set.label);
  if (!names::dnsLabel(label)) return Fail(Refusef("label {} isn't a DNS label", Quote(label)));
  // Tested after the lower-casing, so "TLS" is refused as well.
  if (label == "tls")
    return Fail(Refusef("label {} is reserved: devices' TLS labels sit under it (decision 273)",
                        Quote(label)));
  const std::optional<NameState> given = FindEnum<NameState>(set.state);
  if (!given) return Fail(Refusef("state must be internal, gated or public"));
  const NameState state = *given;
  // Reads the prefix of the raw target, so this refusal comes before a transaction is opened.
  if (target.starts_with("nat:") && state == NameState::kPublic)
    return Fail(Refusef(
        "a NAT resource's name can't be public: NAT is never reachable across orgs (decision "
        "231)"));
  // Drawn once, so the stored row, the records sent directly and the answer carry the same
  // generation.
  const int64_t gen = names::nowMicro(c);

  std::string zone;
  IPAddr addr;
  bool was_published = false, was_gated = false;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
    zone = ZoneOf(c, org.handle);
    addr = KORVEL_TRY(resolveTarget(ctx, tx, target, org));
    auto current = db::GetName(ctx, tx, {.org_id = org_id, .label = label});
    // A missing row is normal here, since it means a new label; another error ends the transaction
    // before anything is written.
    if (!current && !Is(current.error(), store::kErrNoRows)) return Fail(current.error());
    if (current) {
      was_published = current->publish_state == PublishState::kPublished;
      was_gated = current->state == NameState::kGated;
    }
    // This overwrites the old publish state, so the two flags have to be read before it. Making a
    // published name internal stores "none", and was_published alone then tells that records must
    // be withdrawn.
    KORVEL_TRY(writeName(ctx, tx, KORVEL_TRY(ids::Known<OrgID>("org id", org.id)),
                         {.label = label,
                          .target = target,
                          .state = state,
                          .published_gen = gen,
                          .publish_state = state == NameState::kInternal ? "none" : "pending"}));
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "name.set", label,
          names::SetDetail{.target = std::string(target), .state = Text(state)});
    return Ok();
  }));

  Answered<NameInfo> out{.answer = {.label = label,
                                    .target = std::string(target),
                                    .state = state,
                                    .zone = zone,
                                    .publish_state = "none",
                                    .published_gen = gen}};
  // The shared transaction can still roll back, so nothing is sent yet and the answer says
  // "queued" even for an internal name.
  if (store::InShared(ctx)) {
    KORVEL_TRY(queueNameReconcile(c, ctx, org_id, zone, label, was_published, was_gated));
    out.answer.publish_state = "queued";
    return out;
  }
  // Stays empty when there is nothing to send: an internal name that wasn't published keeps
  // "none". Going from gated to public sends the target's address and clears the A set; going from
  // public to internal withdraws with was_gated false.
  std::optional<Result<std::string>> sent;
  if (state == NameState::kPublic)
    sent = names::publishPublic(c, ctx, org_id, zone, label, addr, gen, was_gated);
  else if (state == NameState::kGated)
    sent = names::publishGated(c, ctx, org_id, zone, label, gen);
  else if (was_published)
    sent = names::withdraw(c, ctx, org_id, zone, label, gen, was_gated);
  // The row is already committed here, so a failed send returns the answer and the error together
  // instead of the error alone.
  if (sent) {
    // publishName fails only once a send or its record failed.
    out.answer.publish_state = *sent ? **sent : std::string("failed");
    if (!*sent) out.err = Fail(sent->error());
  }
  return out;
}

// Looks the label up as given, without SetName's lower-casing.
Status RemoveName(Core& c, const Context& ctx, const OrgID& org_id, std::string_view label,
                  std::string_view actor) {
  std::string zone;
  db::Name gone;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
    zone = ZoneOf(c, org.handle);
    auto row = db::GetName(ctx, tx, {.org_id = org_id, .label = std::string(label)});
    if (!row) return Fail(names::notFound("name", label));
    // Kept past the delete, because the withdrawal below depends on the old row's states.
    gone = std::move(*row);
    KORVEL_TRY(db::DeleteName(ctx, tx, {.org_id = org_id, .label = std::string(label)}));
    KORVEL_TRY(Bump(ctx, tx));
    Audit(ctx, tx, actor, "name.remove", label);
    return Ok();
  }));
  const bool was_published = gone.publish_state == PublishState::kPublished;
  const bool was_gated = gone.state == NameState::kGated;
  // Queued even when nothing was published, since a later change in the same shared transaction
  // may store the label again and the reconcile has to see that.
  if (store::InShared(ctx))
    return queueNameReconcile(c, ctx, org_id, zone, label, was_published, was_gated);
  if (!was_published) return Ok();
  auto sent = names::withdraw(c, ctx, org_id, zone, label, names::nowMicro(c), was_gated);
  if (!sent) return Fail(sent.error());
  return Ok();
}

Result<std::vector<NameInfo>> ListNames(Core& c, const Context& ctx, const OrgID& org_id) {
  std::vector<NameInfo> out;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
    std::string zone = ZoneOf(c, org.handle);
    auto rows = KORVEL_TRY(db::ListNames(ctx, tx, tx.Org()));
    // Starts empty on each run of the body, so a repeated run couldn't list a name twice.
    out.clear();
    for (db::Name& n : rows)
      out.push_back({.label = std::move(n.label),
                     .target = std::move(n.target),
                     .state = n.state,
                     .zone = zone,
                     .publish_state = Text(n.publish_state),
                     .published_gen = n.published_gen});
    return Ok();
  }));
  return out;
}

Status reconcileName(Core& c, const Context& ctx, const OrgID& org_id, std::string_view zone,
                     std::string_view label, bool was_published, bool was_gated) {
  std::optional<db::Name> row;
  std::optional<IPAddr> addr;
  KORVEL_TRY(c.DB->InOrg(ctx, org_id, [&](store::Tx& tx) -> Status {
    // Cleared for the same reason: no row or address may linger from an earlier run.
    row.reset();
    addr.reset();
    auto r = db::GetName(ctx, tx, {.org_id = org_id, .label = std::string(label)});
    if (!r) return Ok();  // no row: nothing is known of the label any more
    row = std::move(*r);
    // Only a public row needs its target's address. A gated row is therefore published even if its
    // target no longer resolves, while a public one fails here and sends nothing.
    if (row->state != NameState::kPublic) return Ok();
    db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, org_id));
    addr = KORVEL_TRY(resolveTarget(ctx, tx, row->target, org));
    return Ok();
  }));
  // A new reading, taken after the row is read; it isn't the generation SetName stored.
  const int64_t gen = names::nowMicro(c);
  // Stays "none", and the call succeeds, when the label is internal or gone and wasn't published.
  Result<std::string> sent = std::string("none");
  if (row && row->state == NameState::kPublic && addr)
    sent = names::publishPublic(c, ctx, org_id, zone, label, *addr, gen, was_gated);
  else if (row && row->state == NameState::kGated)
    sent = names::publishGated(c, ctx, org_id, zone, label, gen);
  else if (was_published)
    sent = names::withdraw(c, ctx, org_id, zone, label, gen, was_gated);
  if (!sent) return Fail(sent.error());
  return Ok();
}

// The first queued change wins, which suits the flags: they describe the label before the shared
// transaction touched it, while the row is read afresh after the commit. Setting a published label
// twice thus sends one update, with the last target and the first flags.
Status queueNameReconcile(Core& c, const Context& ctx, const OrgID& org_id, std::string_view zone,
                          std::string_view label, bool was_published, bool was_gated) {
  // The key holds the org id, so the same label in two orgs queues twice. Zone and label are
  // copied because the caller's views may be gone when this runs; the Core is held by reference
  // and must still exist then.
  return store::AfterCommitOnce(
      ctx, fmt::format("name:{}/{}", org_id, label),
      [&c, org = org_id, zone = std::string(zone), label = std::string(label), was_published,
       was_gated](const Context& after) {
        // Uses the context handed to the callback, not the one that belongs to the shared
        // transaction.
        return reconcileName(c, after, org, zone, label, was_published, was_gated);
      });
}

}  // namespace korvel::core
