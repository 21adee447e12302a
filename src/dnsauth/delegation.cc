// Zone delegation: the signed triggers to the delegation worker and the
// bookkeeping of each org zone's row.
#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/gotext.h"
#include "base/random.h"
#include "dnsauth/server.h"
#include "net/client.h"
#include "store/db/dnsauth.h"
#include "store/store.h"

namespace korvel::dnsauth {

namespace db = store::db;

namespace deleg {

constexpr size_t kLastError = 500;

}  // namespace deleg

Result<Bytes> NoTriggerSigner::Sign(const Context&, std::span<const uint8_t>) const {
  return Fail("signer: dnsauth isn't enabled on this instance");
}

Status WorkerClient::Delegate(const Context& ctx, std::string_view handle, std::string_view op) {
  Time now = Now();
  boost::json::object trigger;
  trigger["org"] = handle;
  trigger["op"] = op;
  trigger["ts"] = FormatRFC3339(std::chrono::floor<std::chrono::seconds>(now));
  trigger["nonce"] = B64UrlEncode(RandomBytes(16));
  const std::string body = boost::json::serialize(trigger);
  auto sig = Signer->Sign(ctx, AsBytes(body));
  if (!sig)
    return Fail(Error::Wrapped(
        fmt::format("dnsauth: sign the delegation trigger: {}", sig.error().text()), sig.error()));

  std::shared_ptr<const net::HttpClient> http = HTTP;
  if (!http)
    http = std::make_shared<net::HttpClient>(
        net::ClientOptions{.timeout = std::chrono::seconds(30), .no_proxy = true});
  std::string base = URL;
  if (base.ends_with('/')) base.pop_back();
  net::ClientRequest req{.method = "POST", .path = base + "/v1/delegations", .body = body};
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Korvel-Signature", "ed25519=" + StdB64Encode(*sig));
  req.read_at_most = 4096;
  net::Response resp = KORVEL_TRY(http->Do(ctx, req));
  if (resp.status != 204)
    return Fail(fmt::format("dnsauth: the delegation worker answered HTTP {}", resp.status));
  return Ok();
}

std::string Server::delegate(const Context& ctx, std::string_view zone, std::string_view handle) {
  if (!Delegator_) return "pending";
  Status sent = Delegator_->Delegate(ctx, handle, "upsert");
  Status noted = DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    if (!sent)
      return db::DNSDelegationFailed(
          ctx, tx, {std::string(zone), CutUTF8(sent.error().text(), deleg::kLastError)});
    return db::DNSDelegationDone(ctx, tx, std::string(zone));
  });
  return sent && noted ? "delegated" : "pending";
}

std::pair<int64_t, Status> Server::RetryDelegations(const Context& ctx) {
  std::vector<db::DNSZoneHandle> rows;
  Status st = DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    rows = KORVEL_TRY(db::PendingDNSDelegations(ctx, tx));
    return Ok();
  });
  if (!st) return {0, st};
  int64_t pending = 0;
  for (const db::DNSZoneHandle& r : rows)
    if (delegate(ctx, r.zone, r.handle) != "delegated") ++pending;
  return {pending, Ok()};
}

Result<bool> Server::Undelegate(const Context& ctx, std::string_view zone,
                                std::string_view handle) {
  db::DNSUndelegateRow row;
  KORVEL_TRY(DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    row = KORVEL_TRY(db::GetDNSUndelegate(ctx, tx, {std::string(zone), std::string(handle)}));
    return Ok();
  }));
  if (row.state.empty() || row.state == "removed") return true;
  if (row.handle != handle || row.org_id.empty())
    return Fail(fmt::format("dnsauth: {} is delegated for {}, not {}: refused", zone,
                            Quote(row.handle), Quote(handle)));
  bool deleted = false;
  KORVEL_TRY(DB->InOrg(ctx, row.org_id, [&](store::Tx& tx) -> Status {
    deleted = KORVEL_TRY(db::DNSOrgDeletedWithZone(ctx, tx, {tx.Org(), std::string(zone)}));
    return Ok();
  }));
  if (!deleted)
    return Fail(
        fmt::format("dnsauth: {}'s org {} isn't deleted with that zone: refused (decision 378(4))",
                    zone, handle));
  if (!Delegator_)
    return Fail(fmt::format(
        "dnsauth: no delegation worker here: remove the NS/DS of {} by hand (RUNBOOK §19)", zone));
  KORVEL_TRY(Delegator_->Delegate(ctx, handle, "remove"));
  KORVEL_TRY(DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    return db::DNSDelegationRemoved(ctx, tx, {std::string(zone), std::string(handle)});
  }));
  return true;
}

Result<std::vector<std::pair<std::string, std::string>>> Server::Delegations(const Context& ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  KORVEL_TRY(DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    for (db::DNSZoneState& r : KORVEL_TRY(db::ListDNSDelegations(ctx, tx)))
      out.emplace_back(std::move(r.zone), std::move(r.state));
    return Ok();
  }));
  return out;
}

}  // namespace korvel::dnsauth
