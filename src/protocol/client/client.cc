/*
 * Seals a request, posts it and accepts the answer only once its signature and its link to the
 * request are verified. Common fills the shared request fields, DoBody sends the finished body and
 * runs VerifyResp, and OpenDocs then opens the device documents with the trust that VerifyResp
 * stored. mu_ guards offset_ and trust_, the state kept between requests. A verified refusal can
 * correct the clock offset or the counter for the next request.
 */
#include "protocol/client/client.h"

#include <fmt/format.h>

#include <cstdlib>

#include "base/json_impl.h"
#include "base/mutex.h"
#include "base/random.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/strict_json.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::protocol::Resp);

namespace korvel::protocol::client {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The one member read from each entry of an answer's docs to sort trust
// documents from device documents.
struct PurposeOnly {
  std::string p;
};
BOOST_DESCRIBE_STRUCT(PurposeOnly, (), (p))

std::string PurposeOf(const json::RawJson& entry) {
  PurposeOnly p;
  // An unreadable entry yields an empty purpose, so VerifyResp passes over it and OpenDocs hands
  // it to OpenDoc.
  if (!json::Unmarshal(entry.text, &p)) return "";
  return p.p;
}

Error Unverified(std::string_view detail) { return Error::Wrap(kErrResponseVerification, detail); }

std::shared_ptr<const net::HttpClient> DefaultTransport() {
  net::ClientOptions o;
  o.timeout = std::chrono::milliseconds(0);
  // One byte over the limit is read so that an oversize answer is told
  // apart from one of exactly the limit.
  o.max_response_bytes = kResponseLimit + 1;
  o.truncate_response = true;
  return std::make_shared<net::HttpClient>(std::move(o));
}

}  // namespace

// trust_ is read from cfg_ because cfg has already been moved from. This needs cfg_ to be declared
// before trust_, since members are initialised in declaration order.
Client::Client(ClientConfig cfg) : cfg_(std::move(cfg)), trust_(cfg_.Trust) {
  if (!cfg_.HTTP) cfg_.HTTP = DefaultTransport();
  base_ = cfg_.BaseURL;
  while (!base_.empty() && base_.back() == '/') base_.pop_back();
}

Time Client::LocalNow() const { return cfg_.Now(); }

// The caller must hold mu_; CorrectedNow is the variant that takes the lock itself.
Time Client::NowLocked() const { return LocalNow() + offset_; }

Time Client::CorrectedNow() const {
  MutexLock lock(mu_);
  return NowLocked();
}

std::chrono::microseconds Client::Offset() const {
  MutexLock lock(mu_);
  return offset_;
}

TrustState Client::TrustSnapshot() const {
  MutexLock lock(mu_);
  return trust_;
}

ReqCommon Client::Common(std::string_view op) {
  ReqCommon c;
  c.op = std::string(op);
  c.pv = 1;
  c.aud = cfg_.Aud;
  c.org = cfg_.Org;
  c.ts = UnixMilli(CorrectedNow());
  c.nonce = B64UrlEncode(RandomBytes(16));
  if (!cfg_.Counter) std::abort();  // a client without a counter cannot sign requests
  c.ctr = cfg_.Counter->Next();
  return c;
}

Result<Client::Posted> Client::Post(const Context& ctx, std::string_view path,
                                    std::string body) const {
  net::ClientRequest req;
  req.method = "POST";
  req.path = base_ + std::string(path);
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  net::Response resp = KORVEL_TRY(cfg_.HTTP->Do(ctx, req));
  // Checked here as well, since a transport supplied in the config may have another limit.
  if (resp.body.size() > kResponseLimit)
    return Fail(Unverified(fmt::format("response over {} bytes", kResponseLimit)));
  return Posted{resp.status, std::move(resp.body)};
}

ClientOutcome Client::DoBody(const Context& ctx, std::string_view op, std::string body) {
  const bool with_pub = op == kOpEnroll || op == kOpTechRegister;
  Result<Envelope> env = Seal(*cfg_.Key, "dev-req", body, with_pub);
  if (!env) return {std::nullopt, Fail(env.error())};
  Result<Posted> posted = Post(ctx, "/v1/" + std::string(op), env->Marshal());
  if (!posted) return {std::nullopt, Fail(posted.error())};
  // Decided on the status alone, before verification, so nothing in the answer's body is used.
  if (posted->status == 401) return {std::nullopt, Fail(kErrUnauthenticated)};
  // Takes the inner body and not the sealed envelope, because the answer's req is the hash of the
  // body.
  Result<ClientResult> res = VerifyResp(posted->body, ToBytes(body));
  if (!res) return {std::nullopt, Fail(res.error())};
  if (res->error.empty()) return {std::move(*res), Ok()};

  // A refusal returns both the verified result and the error, so the caller can still read the
  // answer's fields.
  ProtoError pe{res->error, res->reason, static_cast<const Resp&>(*res)};
  if (pe.Code == kCodeReplay && res->hwm) cfg_.Counter->ResumeFromHWM(*res->hwm);
  if (pe.Code == kCodeClockSkew && res->server_ts != 0) {
    MutexLock lock(mu_);
    // The offset is measured against the uncorrected clock and replaces the old one. If the server
    // says 10:00:05 and the local clock 10:00:00, it becomes 5 seconds, whatever it was before.
    offset_ = FromUnixMilli(res->server_ts) - LocalNow();
  }
  return {std::move(*res), Fail(pe.AsError())};
}

Result<ClientResult> Client::VerifyResp(std::string_view answer, const Bytes& request_body) {
  Result<Envelope> env = ParseEnvelope(answer, kResponseLimit);
  if (!env || env->p != "ctl-resp") return Fail(Unverified("not a ctl-resp envelope"));
  Result<Bytes> body = env->Body();
  if (!body) return Fail(kErrResponseVerification);
  ClientResult out;
  if (Status st = DecodeStrict(*body, kResponseLimit, static_cast<Resp*>(&out)); !st)
    return Fail(Unverified(st.error().text()));

  MutexLock lock(mu_);
  // mu_ is already held here, so CorrectedNow, which locks it, can't be used.
  const Time now = NowLocked();
  // Trust documents are applied to a copy, so an answer that fails a later check leaves trust_ as
  // it was.
  TrustState working = trust_;
  for (const json::RawJson& entry : out.docs) {
    if (PurposeOf(entry) != "trust") continue;
    Result<TrustEvaluation> ev = working.Evaluate(entry.text, now);
    if (!ev) {
      // With trust already in place a bad trust document is skipped; without it, the answer fails.
      if (working.current) continue;
      return Fail(Unverified("trust doc: " + ev.error().text()));
    }
    // A document naming another controller isn't adopted. Its state goes to out.Staged for the
    // caller, and a later one replaces it.
    if (working.current && ev->doc.controller.id != working.current->controller.id) {
      out.Staged = std::move(ev->state);
    } else {
      working = std::move(ev->state);
    }
  }
  if (!working.current) return Fail(Unverified("no trust doc to verify the controller with"));
  // The key is looked up in the updated copy, so an answer may be signed with a key that its own
  // trust document introduces.
  Result<PublicKey> key = working.current->ControllerKey(env->kid, now);
  if (!key)
    return Fail(Unverified(
        fmt::format("signer {} isn't a controller key of the current trust doc", env->kid)));
  if (!env->VerifyAs("ctl-resp", *key)) return Fail(Unverified("signature"));
  // Ties the answer to this request; a validly signed answer to another body is refused.
  if (out.req != BodyHash(request_body)) return Fail(Unverified("req doesn't match the request"));

  trust_ = std::move(working);
  out.Raw = ToBytes(answer);
  out.ReqBody = request_body;
  return out;
}

Result<OpenedDocs> Client::OpenDocs(const Resp& resp) {
  std::optional<TrustDoc> current;
  {
    MutexLock lock(mu_);
    // Copied so that the lock is released before lookup runs, as lookup calls CorrectedNow, which
    // takes mu_.
    current = trust_.current;
  }
  if (!current) return Fail(kErrResponseVerification);
  const KeyLookup lookup = [this, &current](std::string_view kid) {
    return current->ControllerKey(kid, CorrectedNow());
  };
  OpenedDocs out;
  for (const json::RawJson& entry : resp.docs) {
    if (PurposeOf(entry) == "trust") continue;
    // One document that doesn't open, or has an unsupported crit name, fails the whole call, and
    // no partial result is returned.
    OpenedDoc d = KORVEL_TRY(OpenDoc(entry.text, lookup));
    KORVEL_TRY(CheckCrit(d.doc.crit, cfg_.DocCrit));
    std::string kind = d.doc.kind;
    // Both maps are keyed by kind, so a later document replaces an earlier one of the same kind.
    out.contents[kind] = std::move(d.content);
    out.docs[kind] = std::move(d.doc);
  }
  return out;
}

}  // namespace korvel::protocol::client
