/*
 * Runs a small HTTP server that plays the controller's side of the protocol. The constructor seals
 * one trust document with the anchor key and starts listening; from then on Handle verifies a
 * request, records it, and seals an answer with the controller key. Tests steer it from their own
 * threads through SetDeviceKey, Next and Shape, which share mu_ with Handle. Queued documents go
 * out with the next verified request, whatever its operation.
 */
#include "protocol/testing/device_api.h"

#include "base/json.h"
#include "base/timefmt.h"
#include "protocol/documents.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/trust.h"
#include "protocol/verify.h"

namespace korvel::protocol::testing {
namespace {

// Fixed seeds keep the key ids the same from run to run; the constructor uses different bytes for
// anchor and controller so that the two keys differ.
std::shared_ptr<Ed25519Signer> Key(uint8_t b) {
  std::array<uint8_t, 32> seed;
  seed.fill(b);
  return NewEd25519Signer(Ed25519KeyFromSeed(seed));
}

}  // namespace

FakeDeviceAPI::FakeDeviceAPI(std::string org, std::string dev)
    : org_(std::move(org)), dev_(std::move(dev)), anchor_(Key(101)), ctl_(Key(102)) {
  TrustDoc d;
  d.pv = 1;
  d.org = org_;
  d.epoch = 1;
  PublicKey a = anchor_->Public(), c = ctl_->Public();
  d.anchor = TrustKeyOf(a.Alg, a.Raw, Time{});
  d.controller = {std::string(kControllerID),
                  {"https://ctl"},
                  std::nullopt,
                  {TrustKeyOf(c.Alg, c.Raw, Now() + std::chrono::hours(24))}};
  // A minute in the past, so that a reader comparing it with the current time finds the document
  // already in force.
  d.not_before = FormatRFC3339(Now() - std::chrono::seconds(60));
  trust_ = Seal(*anchor_, "trust", json::Marshal(d), false)->Marshal();
  // Started last, because Handle runs on the server's threads and reads trust_ and ctl_. The
  // handler captures this, so the object must stay where it is while the server runs.
  srv_ = std::make_unique<net::HttpServer>(
      net::ServerOptions{.worker_threads = 2, .io_threads = 1},
      net::Handler([this](const net::Request& r) { return Handle(r); }));
  // Port 0 lets the system pick a free port, so several instances can run side by side; URL()
  // reports the one chosen.
  port_ = *srv_->ListenTcp("127.0.0.1:0");
}

FakeDeviceAPI::~FakeDeviceAPI() { srv_->Close(); }

std::string FakeDeviceAPI::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeDeviceAPI::AnchorKid() const { return anchor_->Public().Kid(); }

void FakeDeviceAPI::SetDeviceKey(const PublicKey& key) {
  std::lock_guard lock(mu_);
  dev_key_ = key;
}

void FakeDeviceAPI::Next(const std::string& kind, int64_t gen, const std::string& content,
                         const std::string& media) {
  std::lock_guard lock(mu_);
  next_.emplace_back(kind, gen, content, media);
}

void FakeDeviceAPI::Shape(std::function<void(const std::string&, Resp&)> f) {
  std::lock_guard lock(mu_);
  shape_ = std::move(f);
}

std::vector<FakeDeviceAPI::Seen> FakeDeviceAPI::Requests() const {
  std::lock_guard lock(mu_);
  return seen_;
}

net::Response FakeDeviceAPI::Handle(const net::Request& r) {
  // "/v1/poll" gives "poll", which is also the operation the request is verified against.
  const std::string op = r.path.substr(std::string("/v1/").size());
  VerifyOptions vo;
  vo.lookup = [this](std::string_view kid) -> Result<PublicKey> {
    std::lock_guard lock(mu_);
    if (kid == dev_key_.Kid()) return dev_key_;
    return Fail(kErrUnauthenticated);
  };
  vo.aud = std::string(kControllerID);
  // One cache for all requests; a fresh one per request could not know a nonce seen earlier.
  vo.nonces = &nonces_;
  Verification v = VerifyRequest(r.body, op, vo);
  if (!v.verified || !v.status)
    return net::MakeResponse(401, "application/json", "{\"error\":\"unauthenticated\"}");
  Resp resp = RespondTo(v.verified->Body, Now());
  // Locked only after VerifyRequest, whose lookup callback takes the same non-recursive mutex;
  // locking earlier would deadlock.
  std::lock_guard lock(mu_);
  seen_.push_back({op, v.verified->Body});
  resp.docs.push_back(json::RawJson{trust_});
  for (const auto& [kind, gen, content, media] : next_) {
    Doc d;
    d.pv = 1;
    d.kind = kind;
    d.org = org_;
    d.dev = dev_;
    d.gen = gen;
    d.fp = ContentFP(content);
    d.issued_at = FormatRFC3339(Now());
    d.media = media;
    d.content = B64UrlEncode(content);
    resp.docs.push_back(json::RawJson{Seal(*ctl_, "doc", json::Marshal(d), false)->Marshal()});
  }
  next_.clear();
  // Runs with mu_ held, so the callback must not call Next, Requests or any other method that
  // locks. The documents are already in resp and the seal comes after, so it may change them as
  // well.
  if (shape_) shape_(op, resp);
  return net::MakeResponse(200, "application/json",
                           Seal(*ctl_, "ctl-resp", json::Marshal(resp), false)->Marshal());
}

}  // namespace korvel::protocol::testing
