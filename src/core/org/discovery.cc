/*
 * Collects trust document envelopes for discovery by walking the orgs and reading each in its own
 * snapshot. An org gets in by one of two ways: its settings make it discoverable, or the request's
 * anchor matches its document and its lifecycle status allows it. Failures while reading an org
 * drop that org only, whereas a failure to list the orgs gives no answer at all.
 */
#include "core/org/discovery.h"

#include <string>
#include <utility>

#include "base/org_status.h"
#include "core/core.h"
#include "core/org/lifecycle.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "protocol/envelope.h"
#include "protocol/trust.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::core {

namespace discovery_detail {

namespace db = store::db;

// An org without a status counts as not hidden; only a status that OrgClosed accepts hides it.
bool hidden(std::optional<OrgStatus> status) { return status && OrgClosed(*status); }

// The org's current trust document when it is to be listed; a failing
// transaction leaves it out.
std::optional<json::RawJson> listed(Core& c, const Context& ctx, const std::string& org,
                                    int64_t orgs, const std::optional<KeyID>& anchor) {
  std::optional<json::RawJson> out;
  Status st = c.DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    SettingsMap settings = KORVEL_TRY(Settings(ctx, tx));
    bool open = Discoverable(settings, orgs);
    // Past this line an org that isn't open has an anchor to compare, which is what makes the
    // dereference of anchor below valid.
    if (!open && !anchor) return Ok();
    Result<db::GetCurrentTrustDocRow> doc = db::GetCurrentTrustDoc(ctx, tx, tx.Org());
    if (!doc) return Ok();
    if (!open) {
      if (!DocAnchoredBy(doc->envelope, *anchor)) return Ok();
      Result<std::optional<OrgStatus>> status = OrgLifecycle(ctx, tx);
      if (!status || hidden(*status)) return Ok();
    }
    out = json::RawJson{std::string(AsText(doc->envelope))};
    return Ok();
  });
  // The document may already be set when the transaction itself fails, so the status decides and
  // not whether out is filled.
  if (!st) return std::nullopt;
  return out;
}

}  // namespace discovery_detail

// Unwraps in three steps, envelope, body, then JSON, and a failure at any of them means no match.
// During an anchor change both the current and the next key id match.
bool DocAnchoredBy(std::span<const uint8_t> envelope, const KeyID& kid) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(envelope, protocol::kDocLimit);
  if (!env) return false;
  Result<Bytes> body = env->Body();
  if (!body) return false;
  protocol::TrustDoc doc;
  if (!json::Unmarshal(AsText(*body), &doc)) return false;
  return doc.anchor.kid == kid.Text() || (doc.anchor_next && doc.anchor_next->kid == kid.Text());
}

std::optional<std::vector<json::RawJson>> DiscoveryTrust(Core& c, const Context& ctx,
                                                         const std::optional<KeyID>& anchor) {
  std::optional<std::vector<json::RawJson>> trust;
  Result<std::vector<OrgInfo>> orgs = ListOrgs(c, ctx);
  if (!orgs) return trust;
  for (const OrgInfo& org : *orgs) {
    std::optional<json::RawJson> doc =
        discovery_detail::listed(c, ctx, org.id, static_cast<int64_t>(orgs->size()), anchor);
    if (!doc) continue;
    // The list is created with its first document, so a caller never receives one that is present
    // but empty.
    if (!trust) trust.emplace();
    trust->push_back(std::move(*doc));
  }
  return trust;
}

}  // namespace korvel::core
