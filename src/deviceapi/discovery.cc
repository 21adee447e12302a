/*
 * Builds the discovery document from the core's current state on each request, has the
 * controller's signer seal its JSON, and serves the envelope uncached. The core decides which
 * trust documents go in, given the caller's optional anchor. The document is never served
 * unsealed: if sealing fails, the answer is a 503.
 */
#include "deviceapi/discovery.h"

#include <array>
#include <boost/describe.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/core.h"
#include "core/org/discovery.h"
#include "deviceapi/frame.h"
#include "deviceapi/ops.h"
#include "deviceapi/server.h"
#include "protocol/discovery.h"
#include "protocol/envelope.h"
#include "signer/rpc/controller_signer.h"

namespace korvel::deviceapi {

namespace discovery_detail {

// The document as served: `trust` is null, not [], when no org qualifies.
struct document {
  std::vector<int64_t> pv;
  protocol::DiscoveryController controller;
  std::string build;
  std::vector<std::string> features;
  int64_t server_ts = 0;
  std::optional<std::vector<json::RawJson>> trust;
  bool same_tpm_chain = false;
  // Left out of the JSON when false, so readers see the key only as true.
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"same_tpm_chain"};
};
BOOST_DESCRIBE_STRUCT(document, (),
                      (pv, controller, build, features, server_ts, trust, same_tpm_chain))
KORVEL_JSON_LOCAL(korvel::deviceapi::discovery_detail::document);

}  // namespace discovery_detail

net::Response discovery(Server& s, const net::Request& r) {
  using namespace discovery_detail;
  const Context& ctx = r.ctx;
  core::Core& c = s.core();
  // An anchor not of a key id's form is no org's anchor: it names none.
  const std::optional<KeyID> anchor = KeyID::Parse(net::QueryParam(r, "anchor").value_or(""));

  document d;
  d.pv = {1};
  const protocol::PublicKey& key = core::ControllerKey(c);
  d.controller = {.id = c.ControllerID, .keys = {protocol::TrustKeyOf(key.Alg, key.Raw, Time{})}};
  d.build = s.build();
  d.features.assign(std::begin(kFeatures), std::end(kFeatures));
  d.same_tpm_chain = c.Access.SameTPMChain;

  // A missing anchor and a malformed one both arrive here as nullopt, so neither is refused.
  d.trust = core::DiscoveryTrust(c, ctx, anchor);
  d.server_ts = UnixMilli(now(s));

  net::Response w;
  // Kept in a named string because the span given to Seal only views these bytes.
  std::string body = json::Marshal(d);
  // A missing client becomes a failed Result, so it shares the branch for a failed Seal; the error
  // text isn't passed on.
  Result<protocol::Envelope> env =
      c.Signer
          ? core::CtlSigner(c).Seal(
                ctx, "disc", std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))
          : Result<protocol::Envelope>(Fail("signer: no client"));
  if (env)
    w = net::MakeResponse(200, "application/json", env->Marshal());
  else
    w = unavailable("signer");
  // Set after both branches, so the 503 isn't cached either.
  w.headers.Set("Cache-Control", "no-store");
  return w;
}

}  // namespace korvel::deviceapi
