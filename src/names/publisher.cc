/*
 * Sends DNS record changes and queries as sealed requests, with Send as the one path out. The
 * record methods only choose an op and fill in its fields; Send adds the rest, seals the
 * marshalled bytes and posts them. Whatever the seal must cover therefore has to be in the request
 * before it is marshalled. The two factories at the top supply the trust and seal callbacks that
 * Send uses.
 */
#include "names/publisher.h"

#include <fmt/format.h>

#include "base/json.h"
#include "base/random.h"
#include "core/core.h"
#include "core/service/dns_config.h"
#include "core/service/errors.h"
#include "net/client.h"
#include "signer/rpc/controller_signer.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::names {

namespace db = store::db;

TrustReader StoredTrust(core::Core& c) {
  return [&c](const Context& ctx, std::string_view org) -> Result<Bytes> {
    Bytes trust;
    // The lambda fills the outer variable inside the org's transaction; a failed read returns its
    // error, so an empty document never stands in for one.
    KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      db::GetCurrentTrustDocRow row = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, tx.Org()));
      trust = std::move(row.envelope);
      return Ok();
    }));
    return trust;
  };
}

Sealer ControllerSeal(core::Core& c) {
  return [&c](const Context& ctx, std::span<const uint8_t> body) {
    return core::CtlSigner(c).Seal(ctx, dnsauth::kPurpose, body);
  };
}

std::string Publisher::nonce() { return B64UrlEncode(RandomBytes(16)); }

Result<dnsauth::Resp> Publisher::Send(const Context& ctx, dnsauth::Req req) const {
  req.pv = 1;
  req.ts = UnixMilli(Now());
  req.nonce = nonce();
  // A document the caller already set is kept, and a request without an org skips the read. A
  // failed read ends the request here, before sealing.
  if (!req.org.empty() && req.trust.empty() && Trust) req.trust = KORVEL_TRY(Trust(ctx, req.org));
  const std::string body = json::Marshal(req);
  if (!Seal) return Fail("names: the publisher has neither a sealer nor a core");
  const protocol::Envelope env = KORVEL_TRY(Seal(ctx, AsBytes(body)));

  // A client made here dies with the call, so its connections aren't reused; setting HTTP keeps
  // them between requests.
  std::shared_ptr<const net::HttpClient> http = HTTP;
  if (!http)
    http =
        std::make_shared<net::HttpClient>(net::ClientOptions{.timeout = std::chrono::seconds(30)});
  // A base ending in "//" loses both slashes, so exactly one stands before "v1".
  std::string base = URL;
  while (base.ends_with('/')) base.pop_back();
  net::ClientRequest post{.method = "POST",
                          .path = fmt::format("{}/v1/dns/{}/rrsets", base, req.zone),
                          .body = env.Marshal()};
  // 1 << 20 is 1,048,576 bytes. A longer answer is cut there instead of failing the call.
  post.read_at_most = 1 << 20;
  net::Response resp = KORVEL_TRY(http->Do(ctx, post));
  dnsauth::Resp out;
  // Clears whatever a failed decode left behind. The status alone decides success: a 200 with an
  // unreadable body returns an empty Resp, and another status gives an error with no text after
  // its code.
  if (!json::Unmarshal(resp.body, &out)) out = dnsauth::Resp{};
  if (resp.status == 200) return out;
  return Fail(Error::Wrap(core::kErrRefused,
                          fmt::format("publish API: HTTP {}: {}", resp.status, out.error)));
}

Status Publisher::setRRSet(const Context& ctx, const OrgID& org, std::string_view zone,
                           std::string_view label, std::string_view type,
                           const std::vector<std::string>& values, int64_t generation,
                           bool gated) const {
  KORVEL_TRY(Send(ctx, {.op = "set",
                        .zone = std::string(zone),
                        .org = org.Text(),
                        .label = std::string(label),
                        .type = std::string(type),
                        .values = values,
                        .published_gen = generation,
                        .gated = gated}));
  return Ok();
}

namespace {

// The add and the removal carry the same label, value and tag, and differ only in op.
Status challenge(const Publisher& p, const Context& ctx, std::string_view op, std::string_view org,
                 const core::TXTValue& txt) {
  KORVEL_TRY(p.Send(ctx, {.op = std::string(op),
                          .zone = txt.zone,
                          .org = std::string(org),
                          .label = txt.label,
                          .type = "TXT",
                          .values = {txt.value},
                          .tag = txt.tag}));
  return Ok();
}

}  // namespace

Status Publisher::txtAdd(const Context& ctx, const OrgID& org, const core::TXTValue& txt) const {
  return challenge(*this, ctx, "txt-add", org, txt);
}

Status Publisher::txtRemove(const Context& ctx, const OrgID& org, const core::TXTValue& txt) const {
  return challenge(*this, ctx, "txt-remove", org, txt);
}

Result<std::vector<std::string>> Publisher::ZoneDS(const Context& ctx, const OrgID& org,
                                                   std::string_view zone) const {
  dnsauth::Resp r = KORVEL_TRY(
      Send(ctx, {.op = "ds", .zone = std::string(zone), .org = org.Text(), .type = "DS"}));
  // A 200 whose body didn't decode also arrives here with no values.
  if (r.values.empty())
    return Fail(fmt::format("names: the publish API answered no DS records for {}", zone));
  return std::move(r.values);
}

}  // namespace korvel::names
