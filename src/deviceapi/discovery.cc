#include "deviceapi/discovery.h"

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/core.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "deviceapi/checkin.h"
#include "deviceapi/frame.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/discovery.h"
#include "protocol/envelope.h"
#include "protocol/trust.h"
#include "signer/rpc/controller_signer.h"
#include "store/db/orgs.h"
#include "store/db/statement.h"
#include "store/store.h"

namespace korvel::deviceapi {

namespace discovery_detail {

namespace db = store::db;

// The document as served: `trust` is null, not [], when no org qualifies.
struct document {
  std::vector<int64_t> pv;
  protocol::DiscoveryController controller;
  std::string build;
  std::vector<std::string> features;
  int64_t server_ts = 0;
  std::optional<std::vector<json::RawJson>> trust;
  bool same_tpm_chain = false;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"same_tpm_chain"};
};
BOOST_DESCRIBE_STRUCT(document, (),
                      (pv, controller, build, features, server_ts, trust, same_tpm_chain))

bool hidden(std::string_view status) {
  return status == "pending" || status == "leaving" || status == "deleted";
}

// The org's current trust document when it is to be listed; a failing
// transaction leaves it out.
std::optional<json::RawJson> listed(Server& s, const Context& ctx, const std::string& org,
                                    int64_t orgs, std::string_view anchor) {
  std::optional<json::RawJson> out;
  Status st = s.Core->DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    core::SettingsMap settings = KORVEL_TRY(core::Settings(ctx, tx));
    bool open = core::Discoverable(settings, orgs);
    if (!open && anchor.empty()) return Ok();
    Result<db::GetCurrentTrustDocRow> doc = db::Do(ctx, tx, db::GetCurrentTrustDoc, org);
    if (!doc) return Ok();
    if (!open) {
      if (!docAnchoredBy(doc->envelope, anchor)) return Ok();
      Result<std::string> status = orgLifecycle(ctx, tx);
      if (!status || hidden(*status)) return Ok();
    }
    out = json::RawJson{std::string(AsText(doc->envelope))};
    return Ok();
  });
  if (!st) return std::nullopt;
  return out;
}

}  // namespace discovery_detail

bool docAnchoredBy(std::span<const uint8_t> envelope, std::string_view kid) {
  Result<protocol::Envelope> env = protocol::ParseEnvelope(envelope, protocol::kDocLimit);
  if (!env) return false;
  Result<Bytes> body = env->Body();
  if (!body) return false;
  protocol::TrustDoc doc;
  if (!json::Unmarshal(AsText(*body), &doc)) return false;
  return doc.anchor.kid == kid || (doc.anchor_next && doc.anchor_next->kid == kid);
}

net::Response discovery(Server& s, const net::Request& r) {
  using namespace discovery_detail;
  const Context& ctx = r.ctx;
  core::Core& c = *s.Core;
  std::string anchor = net::QueryParam(r, "anchor").value_or("");

  document d;
  d.pv = {1};
  const protocol::PublicKey& key = core::ControllerKey(c);
  d.controller = {.id = c.ControllerID, .keys = {protocol::TrustKeyOf(key.Alg, key.Raw, Time{})}};
  d.build = s.Build;
  d.features.assign(std::begin(kFeatures), std::end(kFeatures));
  d.same_tpm_chain = c.Access.SameTPMChain;

  Result<std::vector<core::OrgInfo>> orgs = core::ListOrgs(c, ctx);
  if (orgs) {
    for (const core::OrgInfo& org : *orgs) {
      std::optional<json::RawJson> doc =
          listed(s, ctx, org.id, static_cast<int64_t>(orgs->size()), anchor);
      if (!doc) continue;
      if (!d.trust) d.trust.emplace();
      d.trust->push_back(std::move(*doc));
    }
  }
  d.server_ts = UnixMilli(now(s));

  net::Response w;
  std::string body = json::Marshal(d);
  Result<protocol::Envelope> env =
      s.Core->Signer
          ? core::CtlSigner(c).Seal(
                ctx, "disc", std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
          : Result<protocol::Envelope>(Fail("signer: no client"));
  if (env)
    w = net::MakeResponse(200, "application/json", env->Marshal());
  else
    w = unavailable("signer");
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

}  // namespace korvel::deviceapi
