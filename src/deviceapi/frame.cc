#include "deviceapi/frame.h"

#include <algorithm>
#include <atomic>
#include <boost/json/serialize.hpp>
#include <memory>
#include <optional>

#include "base/context.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/log.h"
#include "base/retry.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/netpolicy/identity.h"
#include "core/org/orgs.h"
#include "core/service/clientip.h"
#include "core/service/errors.h"
#include "deviceapi/server.h"
#include "protocol/errors.h"
#include "protocol/verify.h"
#include "signer/rpc/client.h"
#include "signer/rpc/controller_signer.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/pool.h"
#include "store/store.h"

namespace korvel::deviceapi {

namespace frame_detail {

namespace db = store::db;

constexpr int64_t kBusyRetryAfterS = 10;

protocol::ProtoError refusal(std::string_view code, std::string reason) {
  return protocol::ProtoError{{std::string(code), std::move(reason)}, {}};
}

// A passing outage's refusal: the machine comes back after the busy wait.
protocol::ProtoError comeBack(std::string why) {
  protocol::ProtoError pe = refusal("rate_limited", std::move(why));
  pe.Resp.retry_after_s = kBusyRetryAfterS;
  return pe;
}

// The protocol error to answer an operation's error with.
protocol::ProtoError mapError(std::string_view op, const Error& err) {
  if (const protocol::ProtoError* pe = As<protocol::ProtoError>(err)) return *pe;
  if (Is(err, core::kErrRefused)) return refusal(protocol::kCodePolicyDenied, err.text());
  if (Is(err, store::kErrNoSuchOrg)) return refusal("not_found", "unknown device");
  if (Is(err, core::kErrBusy)) return comeBack(core::kErrBusy.text());
  Logf("deviceapi: {}: {}", op, err.text());
  if (store::Unavailable(err)) return comeBack("database unavailable");
  // A signer that didn't answer is an outage too; the transport's words
  // stay in the log.
  if (signer::Unanswered(err)) return comeBack("signer unavailable");
  return refusal(protocol::kCodePolicyDenied, "internal");
}

// What the end of the pipeline needs of the request, kept by value because
// an operation that answers later outlives the HTTP request's handler call.
struct pending {
  std::string op;
  protocol::Verified v;
  std::string clientIP;
  Context ctx;
};

// Pipeline steps 7 to 13: maps the error, counts what must be counted,
// builds the answer and replies.
void finish(Server& s, const pending& p, OpAnswer got, const net::Responder& w) {
  Time t = now(s);
  protocol::Resp answer;
  if (!got.err) {
    protocol::ProtoError pe = mapError(p.op, got.err.error());
    if (p.op == "enroll" && pe.Code.starts_with("code_")) s.redemptions().fail(p.clientIP, t);
    if (pe.Code == protocol::kCodeReplay && pe.Resp.hwm) {
      Result<OrgID> org = core::storeOrg(p.v.Common.org);
      // A kid not of its form is no device's key: there is nothing to count.
      std::optional<KeyID> kid = KeyID::Parse(p.v.Env.kid);
      if (Status st = !org   ? Status(Fail(org.error()))
                      : !kid ? Ok()
                             : core::RecordReplay(s.core(), p.ctx, *org, *kid, t);
          !st)
        Logf("deviceapi: {}: counting a replay: {}", p.op, st.error().text());
    }
    answer = protocol::ErrorResp(p.v.Body, t, pe);
    if (!got.answer.status.empty()) answer.status = got.answer.status;
    if (p.op == "enroll" || p.op == "tech-register") {
      // An org text not of its form names no org: no trust document, as
      // the store gives none for it.
      std::optional<OrgID> org = OrgID::Parse(p.v.Common.org);
      if (std::optional<Bytes> doc = org ? currentTrust(s, p.ctx, *org) : std::nullopt)
        answer.docs = {json::RawJson{std::string(doc->begin(), doc->end())}};
    }
  } else {
    answer = std::move(got.answer);
    protocol::Resp head = protocol::RespondTo(p.v.Body, t);
    answer.pv = head.pv;
    answer.req = std::move(head.req);
    answer.ts = head.ts;
  }
  w.Send(reply(s, p.ctx, answer));
}

std::string jsonError(std::string_view text) {
  boost::json::object o;
  o["error"] = text;
  return boost::json::serialize(o);
}

}  // namespace frame_detail

Time now(const Server& s) { return core::Clock(s.core()); }

Later requestLater(const net::Responder& w) {
  return [w](Duration wait, std::function<void()> fn) { w.After(wait, std::move(fn)); };
}

Context::TimePoint readDeadline(const Server& s, Context::TimePoint received) {
  Duration budget = s.dbRetry();
  // The budget is a span of time, so it is kept on the context's clock,
  // which deadlines use, rather than on the (possibly fixed) service clock.
  if (received == Context::TimePoint{}) received = Context::Clock::now();
  return received + std::chrono::duration_cast<Context::Clock::duration>(budget);
}

namespace frame_detail {

// One read retry between its tries. Each wait ends once: by its timer, or
// sooner when ctx is cancelled.
struct retrying : std::enable_shared_from_this<retrying> {
  Context ctx;
  Context::TimePoint deadline;
  std::function<Status(const Context&)> read;
  Later later;
  std::function<void(Status)> done;
  int attempt = 1;  // the try that runs next

  void step() {
    // The deadline bounds the retries, not the first try: a request that
    // waited for a worker past it still gets one real read, with a time of
    // its own.
    Context::TimePoint until = deadline;
    if (attempt == 1)
      until =
          std::max(until, Context::Clock::now() +
                              std::chrono::duration_cast<Context::Clock::duration>(kFirstReadTime));
    Context rctx = ctx.WithDeadline(until);
    Status st = read(rctx);
    if (st) return done(st);
    Error err = st.error();
    if (rctx.Done() && !ctx.Done()) err = Error::Wrap(store::kErrDBTimeout, err.text());
    const Duration delay = kReadBackoff.Wait(attempt);
    if (!store::Unavailable(err) || ctx.Done() ||
        Context::Clock::now() + std::chrono::duration_cast<Context::Clock::duration>(delay) >
            deadline)
      return done(Fail(err));
    ++attempt;
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    auto resume = [self = shared_from_this(), claimed, err] {
      if (claimed->exchange(true)) return;
      if (self->ctx.Done()) return self->done(Fail(err));
      self->step();
    };
    // A cancel runs on the canceller's thread, which must not wait for a
    // read or a reply: it only schedules the end.
    (void)ctx.OnCancel([later = later, resume] { later(Duration::zero(), resume); });
    later(delay, resume);
  }
};

}  // namespace frame_detail

void retryRead(const Context& ctx, Context::TimePoint deadline,
               std::function<Status(const Context&)> read, const Later& later,
               std::function<void(Status)> done) {
  auto r = std::make_shared<frame_detail::retrying>();
  r->ctx = ctx;
  r->deadline = deadline;
  r->read = std::move(read);
  r->later = later;
  r->done = std::move(done);
  r->step();
}

Result<KeyID> verifiedKid(const protocol::Verified& v) {
  return ids::Known<KeyID>("key id", v.Env.kid);
}

Status acceptCounter(Server& /*s*/, const Context& ctx, store::Tx& tx, const KeyID& kid,
                     uint64_t ctr, std::string_view nonce) {
  namespace db = store::db;
  db::LockIdentityKeyCounterRow row = KORVEL_TRY(db::LockIdentityKeyCounter(ctx, tx, kid));
  // The columns are signed; the bitmap's bits are kept as they are.
  protocol::Counter stored{.hwm = static_cast<uint64_t>(row.ctr_hwm),
                           .bitmap = static_cast<uint64_t>(row.ctr_bitmap)};
  protocol::Counter next = KORVEL_TRY(stored.Accept(ctr, nonce));
  return db::SetIdentityKeyCounter(ctx, tx,
                                   {.kid = kid.Text(),
                                    .ctr_hwm = static_cast<int64_t>(next.hwm),
                                    .ctr_bitmap = static_cast<int64_t>(next.bitmap)});
}

std::function<Status(store::Tx&)> counterCheck(Server& s, const Context& ctx,
                                               const protocol::Verified& v, const KeyID& kid) {
  return [&s, &ctx, &v, &kid](store::Tx& tx) {
    return acceptCounter(s, ctx, tx, kid, v.Common.ctr, v.Common.nonce);
  };
}

std::optional<Bytes> currentTrust(Server& s, const Context& ctx, const OrgID& org) {
  namespace db = store::db;
  std::optional<Bytes> out;
  Status st = s.core().DB->Snapshot(ctx, org, [&](store::Tx& tx) -> Status {
    db::GetCurrentTrustDocRow row = KORVEL_TRY(db::GetCurrentTrustDoc(ctx, tx, org));
    out = std::move(row.envelope);
    return Ok();
  });
  if (!st) return std::nullopt;
  return out;
}

protocol::KeyLookup lookupKey(Server& s, const Context& ctx, std::optional<Error>* outage) {
  return [&s, ctx, outage](std::string_view kid) -> Result<protocol::PublicKey> {
    namespace db = store::db;
    db::GetIdentityKeyRow row;
    Status st = s.core().DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(db::GetIdentityKey(ctx, tx, NamedKey(kid)));
      return Ok();
    });
    if (st) return protocol::PublicKey{.Alg = row.alg, .Raw = row.pub};
    const Error& err = st.error();
    // A read cut off by the budget's deadline is an outage too; the retry
    // names it so.
    if (store::Unavailable(err) || Is(err, kErrDeadlineExceeded)) {
      *outage = err;
      return Fail(Error::Wrap(protocol::kErrUnavailable, err.text()));
    }
    if (!Is(err, store::kErrNoRows)) Logf("deviceapi: key read: {}", err.text());
    return Fail(protocol::kErrUnauthenticated);
  };
}

net::Response unauthenticated() {
  return net::MakeResponse(401, "application/json", frame_detail::jsonError("unauthenticated"));
}

net::Response unavailable(std::string_view service) {
  net::Response w = net::MakeResponse(
      503, "application/json", frame_detail::jsonError(std::string(service) + " unavailable"));
  w.headers.Set("Retry-After", "10");
  return w;
}

net::Response reply(Server& s, const Context& ctx, const protocol::Resp& answer) {
  if (!s.core().Signer) return unavailable("signer");
  std::string body = json::Marshal(answer);
  Result<protocol::Envelope> env = core::CtlSigner(s.core()).Seal(
      ctx, "ctl-resp", std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  if (!env) return unavailable("signer");
  return net::MakeResponse(200, "application/json", env->Marshal());
}

namespace frame_detail {

// Pipeline steps 4 on, once the request is verified (or found not to be).
void dispatch(Server& s, std::string_view op, const net::Request& r, const net::Responder& w,
              protocol::Verification got) {
  const Context& ctx = r.ctx;
  if (!got.verified || (!got.status && Is(got.status.error(), protocol::kErrUnauthenticated)))
    return w.Send(unauthenticated());

  pending p{.op = std::string(op),
            .v = std::move(*got.verified),
            .clientIP = core::RequestClientIP(r),
            .ctx = ctx};
  Status err = got.status;
  if (err && op == "enroll" && s.redemptions().blocked(p.clientIP, now(s))) {
    protocol::ProtoError pe = refusal("rate_limited", "failed redemptions from this address");
    pe.Resp.retry_after_s = kRedeemRetryAfterS;
    err = Fail(pe.AsError());
  }
  if (!err) return finish(s, p, {.answer = {}, .err = err}, w);

  auto row = s.ops().find(op);
  if (row == s.ops().end() || (!row->second.run && !row->second.runAsync))
    return finish(s, p,
                  {.answer = {}, .err = Fail(fmt::format("deviceapi: no handler for {}", op))}, w);
  Context opCtx = core::WithDeviceProof(ctx, Bytes(r.body.begin(), r.body.end()));
  if (row->second.run) {
    OpAnswer a = row->second.run(s, opCtx, p.v, r);
    return finish(s, p, std::move(a), w);
  }
  auto shared = std::make_shared<const pending>(std::move(p));
  const protocol::Verified& v = shared->v;
  row->second.runAsync(s, opCtx, v, r, w,
                       [&s, shared, w](OpAnswer a) { finish(s, *shared, std::move(a), w); });
}

}  // namespace frame_detail

void serveOp(Server& s, std::string_view op, const net::Request& r, const net::Responder& w) {
  if (r.body.size() > kMaxBody) return w.Send(unauthenticated());

  // Kept by value: a key read tried again after a wait outlives this call.
  auto req = std::make_shared<const net::Request>(r);
  auto got = std::make_shared<protocol::Verification>();
  auto name = std::make_shared<const std::string>(op);
  // Verification stops at a key read the database could not answer, before
  // the nonce is taken, so verifying again is the read's retry.
  auto verify = [&s, req, got, name](const Context& rctx) -> Status {
    std::optional<Error> outage;
    protocol::VerifyOptions opts;
    opts.lookup = lookupKey(s, rctx, &outage);
    opts.aud = s.core().ControllerID;
    opts.window = s.window();
    opts.nonces = &s.nonces();
    opts.now = [&s] { return now(s); };
    *got = protocol::VerifyRequest(req->body, *name, opts);
    if (outage) return Fail(*outage);
    return Ok();
  };
  retryRead(r.ctx, readDeadline(s, r.received), verify, requestLater(w),
            [&s, req, got, name, w](Status st) {
              if (!st) {
                Logf("deviceapi: key read: {}", st.error().text());
                return w.Send(unavailable("database"));
              }
              frame_detail::dispatch(s, *name, *req, w, std::move(*got));
            });
}

}  // namespace korvel::deviceapi
