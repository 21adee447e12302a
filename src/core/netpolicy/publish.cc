/*
 * Keeps an org's DNS names: the zone they live in, the name rows and the records sent to the DNS
 * publisher. writeName runs in the caller's transaction, while publishName sends first and opens
 * its own transaction afterwards to note how it went. A failed send is noted too before its error
 * is returned, so the row can show the failure.
 */
#include "core/netpolicy/publish.h"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/core.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "protocol/zone_domain.h"
#include "store/db/models_net.h"
#include "store/db/models_orgs.h"
#include "store/db/names.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace publish {

std::string joinValues(const std::vector<std::string>& aaaa, const std::vector<std::string>& a) {
  std::string out;
  for (const auto* list : {&aaaa, &a})
    for (const std::string& v : *list) {
      if (!out.empty()) out += ",";
      out += v;
    }
  return out;
}

}  // namespace publish

// The view may point into the settings' own string, so use it only while they are unchanged.
std::string_view ZoneDomain(const Core& c) {
  return !c.DNS->Suffix.empty() ? std::string_view(c.DNS->Suffix) : protocol::kOrgZoneDomain;
}

std::string orgDNSZone(const Core& c, const db::Org& org) {
  return fmt::format("{}.{}", org.handle, ZoneDomain(c));
}

Status writeName(const Context& ctx, store::Tx& tx, const OrgID& org, const NameWrite& n) {
  // The number of rows written. Zero is no database error: it means the label is held by another
  // target, which is then read to name it in the refusal.
  int64_t set = KORVEL_TRY(db::SetNameSameTarget(ctx, tx,
                                                 {.org_id = org,
                                                  .label = std::string(n.label),
                                                  .target = std::string(n.target),
                                                  .state = Text(n.state),
                                                  .published_gen = n.published_gen,
                                                  .publish_state = std::string(n.publish_state)}));
  if (set > 0) return Ok();
  // The label exists and points elsewhere.
  db::Name other = KORVEL_TRY(db::GetName(ctx, tx, {.org_id = org, .label = std::string(n.label)}));
  return Fail(Error::Wrap(
      kErrNameTaken,
      fmt::format("the name {} is already taken (it points at {}): remove it first, or pick "
                  "another label",
                  n.label, other.target)));
}

Result<std::string> publishName(Core& c, const Context& ctx, const OrgID& org,
                                std::string_view zone, std::string_view label,
                                const std::vector<std::string>& aaaa,
                                const std::vector<std::string>& a, int64_t generation, bool gated,
                                bool withdraw_a) {
  // Comes before the shared-transaction check, so without a publisher the answer is "none" there
  // too.
  if (!c.DNS->Publisher) return std::string("none");
  if (store::InShared(ctx))
    return Fail("core: no name publish inside a shared transaction (queue reconcileName)");
  const DNSPublisher& pub = *c.DNS->Publisher;
  // The AAAA set says whether the name is gated now, so a public name's
  // addresses are not held to the splash's; an A set exists only for a
  // gated name, so it always goes as gated, its withdrawal included.
  Status sent = pub.SetRRSet(ctx, org, zone, label, "AAAA", aaaa, generation, gated);
  // A publisher that answers with this error counts as none at all; returning here leaves the name
  // row as it was.
  if (!sent && Is(sent.error(), kErrNoRecordSets)) return std::string("none");
  // The A set is tried only after the AAAA set went through; a failure of either makes the outcome
  // "failed".
  if (sent && (gated || withdraw_a || !a.empty()))
    sent = pub.SetRRSet(ctx, org, zone, label, "A", a, generation, true);

  std::string outcome = "failed";
  std::optional<std::string> value;
  if (sent) {
    outcome = aaaa.empty() && a.empty() ? "withdrawn" : "published";
    if (outcome == "published") value = publish::joinValues(aaaa, a);
  }
  Status noted = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    return db::SetNamePublished(ctx, tx,
                                {.org_id = org,
                                 .label = std::string(label),
                                 .publish_state = outcome,
                                 .published_value = value});
  });
  // The publisher's error wins over a failure to note it.
  if (!sent) return Fail(sent.error());
  if (!noted) return Fail(noted.error());
  return outcome;
}

}  // namespace korvel::core
