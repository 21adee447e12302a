/*
 * Turns signed requests into handler calls: it verifies the envelope, looks up the signer's key,
 * and either runs an authentication handler and shapes its JSON answer, or builds the principal
 * that a verb call runs under. The key lookup happens inside verification and leaves the key's
 * kind in a shared holder, so the kind may be read only once verification has returned. Handlers
 * get the client address, origin, signed bytes and browser facts through the context. Step-up
 * tickets and verb calls also spend the key's replay counter, while the other handlers here leave
 * that to the core calls they make.
 */
#include "adminapi/auth.h"

#include <fmt/format.h>

#include <variant>

#include "adminapi/adminapi.h"
#include "adminapi/browser.h"
#include "adminapi/server.h"
#include "auth/refusal.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "core/access/tech_overlimit.h"
#include "core/core.h"
#include "core/entry/selfserve.h"
#include "core/entry/session_add.h"
#include "core/entry/signin.h"
#include "core/entry/signup.h"
#include "core/fleet/codes.h"
#include "core/home/visit.h"
#include "core/identity/carried.h"
#include "core/identity/homeask.h"
#include "core/identity/people.h"
#include "core/org/orgs.h"
#include "core/people/session_length.h"
#include "core/ports/home_federation.h"
#include "core/service/errors.h"
#include "core/stepup/stepup.h"
#include "protocol/errors.h"
#include "protocol/records.h"
#include "protocol/stepup.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/store.h"

// Codecs this file compiles itself (its records' headers declare none).
KORVEL_JSON_LOCAL(korvel::adminclient::Request);
KORVEL_JSON_LOCAL(korvel::adminclient::Response);
KORVEL_JSON_LOCAL(korvel::core::SignInReq);
KORVEL_JSON_LOCAL(korvel::core::SignInResp);
KORVEL_JSON_LOCAL(korvel::core::SignupReq);
KORVEL_JSON_LOCAL(korvel::core::SignupResp);
KORVEL_JSON_LOCAL(korvel::core::StepUpTicket);

namespace korvel::adminapi {
namespace db = store::db;

namespace auth_routes {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The signed body of a verb call.
struct verbBody : protocol::ReqCommon {
  std::string session;
  std::string verb;
  adminclient::Args args;
  std::string idempotency_key;
  bool dry_run = false;
  std::optional<protocol::StepUpProof> stepup;
  std::string home_statement;
  std::string home_trust;
};
// Boost.Describe sees only the members listed here, so a field added to the struct must be added
// to this list too or it stays out of the described record.
BOOST_DESCRIBE_STRUCT(verbBody, (protocol::ReqCommon),
                      (session, verb, args, idempotency_key, dry_run, stepup, home_statement,
                       home_trust))

// The signed body of a step-up ticket request.
struct stepUpBody : protocol::ReqCommon {
  std::string session;
  std::string verb;
  std::optional<adminclient::Args> args;
  std::optional<std::vector<adminclient::BatchItem>> items;
};
BOOST_DESCRIBE_STRUCT(stepUpBody, (protocol::ReqCommon), (session, verb, args, items))

struct browserKey {
  // The struct serves as a context key by its type: withBrowser stores one and browserOf asks for
  // the same type, so no string key can clash with it.
  core::BrowserRequest req;
};

constexpr std::string_view kRevokedMark = "device_revoked: ";

// The text after the first "device_revoked: ", or the whole text.
std::string afterRevoked(const std::string& text) {
  // For "x: device_revoked: gone" the mark is found at 3 and is 16 long, so the text from 19 on,
  // "gone", is returned. A second mark further on stays in the result.
  size_t at = text.find(kRevokedMark);
  return at == std::string::npos ? text : text.substr(at + kRevokedMark.size());
}

// An unauthenticated error that also wraps cause, reading
// "unauthenticated: <cause>".
Error unauthenticatedBy(const Error& cause) {
  // Both errors are handed over as wrapped ones, so a caller can match the general refusal or the
  // precise cause without reading the text.
  return Error::Typed(std::string(protocol::kErrUnauthenticated.text()) + ": " + cause.text(),
                      std::monostate{}, {protocol::kErrUnauthenticated, cause});
}

// A described record as a JSON value (the system's writer, parsed back).
template <class T>
boost::json::value toValue(const T& v) {
  // Text that doesn't parse back gives a JSON null and not an error, and toRaw then turns that
  // null into an empty result.
  Result<boost::json::value> parsed = json::Parse(json::Marshal(v));
  return parsed ? std::move(*parsed) : boost::json::value();
}

// A null value becomes an empty RawJson, not the four letters "null", so a handler with nothing to
// say leaves the result unset.
json::RawJson toRaw(const boost::json::value& v) {
  if (v.is_null()) return {};
  return {json::Marshal(v)};
}

net::Response answer(int status, const adminclient::Response& r) {
  return net::MakeResponse(status, "application/json", json::Marshal(r) + "\n");
}

// A body that doesn't decode becomes a refusal reading "body: ...". Callers pick what to show: the
// handlers pass it on, while verbAuthenticator replaces it with its plain unauthenticated error.
template <class T>
Status decodeBody(const protocol::Verified& v, T* out) {
  std::string_view text(reinterpret_cast<const char*>(v.Body.data()), v.Body.size());
  if (Status st = json::Unmarshal(text, out); !st)
    return Fail(core::Refusef("body: {}", st.error().text()));
  return Ok();
}

// The org's handle; empty when it can't be read.
std::string orgHandle(Server& s, const Context& ctx, const OrgID& org) {
  // The handle only words the step-up summary, so a failed read is swallowed here and doesn't stop
  // the ticket.
  return core::OrgHandle(s.core(), ctx, org).value_or("");
}

// Runs a handler of verified requests as an authentication handler.
AuthHandler fromVerified(VerifiedHandler h) {
  // On an error the answer is left empty. A handler that must return both an answer and an error,
  // as signup does for a pending approval, has to build its RunAnswer itself.
  return [h = std::move(h)](const Context& ctx, const protocol::Verified& v) -> RunAnswer {
    Result<boost::json::value> got = h(ctx, v);
    if (!got) return {.answer = {}, .err = Fail(got.error())};
    return {.answer = std::move(*got), .err = Ok()};
  };
}

}  // namespace auth_routes

// Makes the callback that verification uses to turn a key id into a public key. The server is held
// by reference and must outlive the callback; the holder is shared, so the caller can read the
// kind afterwards.
protocol::KeyLookup lookupKeyKind(Server& s, const Context& ctx, std::shared_ptr<keyKind> holder) {
  return [&s, ctx, holder](std::string_view kid) -> Result<protocol::PublicKey> {
    // Declared outside the transaction because the row is needed after it ends. The read is
    // unscoped since callers resolve the org only after verification, which is what runs this
    // lookup.
    db::GetIdentityKeyRow row;
    KORVEL_TRY(s.core().DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
      row = KORVEL_TRY(db::GetIdentityKey(ctx, tx, NamedKey(kid)));
      return Ok();
    }));
    // An absent or empty kind leaves the holder at its default.
    if (row.kind && !row.kind->empty()) holder->kind = *row.kind;
    return protocol::PublicKey{.Alg = row.alg, .Raw = row.pub};
  };
}

Context withBrowser(const Context& ctx, std::string key_kind, std::string origin) {
  return ctx.WithValue(auth_routes::browserKey{
      .req = {.KeyKind = std::move(key_kind), .Origin = std::move(origin)}});
}

// A context that never went through withBrowser gives empty fields, not an error.
core::BrowserRequest browserOf(const Context& ctx) {
  const auth_routes::browserKey* k = ctx.Value<auth_routes::browserKey>();
  return k ? k->req : core::BrowserRequest{};
}

// Spends the request's counter for the signing key. Reading the row, judging the counter and
// writing the new state share one transaction, so that another request with the same key can't
// slip in between on the strength of the old state.
Status acceptCounter(Server& s, const Context& ctx, const OrgID& org, const protocol::Verified& v) {
  return s.core().DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    db::LockIdentityKeyCounterRow row =
        KORVEL_TRY(db::LockIdentityKeyCounter(ctx, tx, NamedKey(v.Env.kid)));
    // The columns are signed; the bitmap's bits are kept as they are.
    protocol::Counter stored{.hwm = static_cast<uint64_t>(row.ctr_hwm),
                             .bitmap = static_cast<uint64_t>(row.ctr_bitmap)};
    // A refused counter returns from here before the write, so the stored state stays as it was.
    protocol::Counter next = KORVEL_TRY(stored.Accept(v.Common.ctr, v.Common.nonce));
    // The casts back keep the bit pattern: a bitmap with only its top bit set is stored as
    // -9223372036854775808 and becomes the same bitmap on the next read.
    return db::SetIdentityKeyCounter(ctx, tx,
                                     {.kid = v.Env.kid,
                                      .ctr_hwm = static_cast<int64_t>(next.hwm),
                                      .ctr_bitmap = static_cast<int64_t>(next.bitmap)});
  });
}

// Picks out the counter failures a client can act on by running the command again. Anything else
// gives nullopt, which verbAuthenticator answers with the plain refusal.
std::optional<counterError> counterRefusal(const Error& err) {
  // An error already typed as a counterError, such as the one verbAuthenticator wraps, is handed
  // back unchanged.
  if (const counterError* ce = As<counterError>(err)) return *ce;
  const protocol::ProtoError* pe = As<protocol::ProtoError>(err);
  if (!pe || pe->Code != protocol::kCodeReplay) return std::nullopt;
  // The two cases share one protocol code and differ only in Detail, so these strings must match
  // the protocol's wording exactly. If that wording changes, the case falls through to nullopt.
  if (pe->Detail == "counter already used")
    return counterError{
        .code = "counter_replay",
        .words =
            "another korvel process used this profile at the same moment: run the command "
            "again"};
  if (pe->Detail == "counter below the window")
    return counterError{.code = "counter_stale",
                        .words =
                            "this request waited while later ones from this profile went "
                            "through: run the command again"};
  return std::nullopt;
}

// Returns the text of the matching known error, not of err itself, so wrapping words around it
// don't change the code. Empty means that the session failed for some other reason.
std::string sessionCode(const Error& err) {
  for (const Error* e : {&core::kErrSessionExpired, &core::kErrSessionIdle,
                         &core::kErrSessionRevoked, &core::kErrDeviceRevoked})
    if (Is(err, *e)) return e->text();
  return "";
}

// The two specific matches come before the general classify, so an error that wraps one of them
// keeps its own code. Revocation is tested first and wins where both match.
std::string classifyAuth(const Error& err) {
  if (Is(err, core::kErrDeviceRevoked)) return "device_revoked";
  if (Is(err, auth::kErrRefused)) return "refused";
  return classify(err);
}

// Wraps a handler as an HTTP route. The operation name is part of what is verified, so a request
// signed for another operation doesn't pass here.
net::RouteHandler authRoute(Server& s, std::string op, AuthHandler h) {
  return [&s, op = std::move(op), h = std::move(h)](const net::Request& r, const net::PathValues&) {
    // A longer body is cut at the limit, and both the verification and the device proof below use
    // this same cut view.
    std::string_view body = std::string_view(r.body).substr(0, kRemoteBodyLimit);
    auto holder = std::make_shared<keyKind>();
    protocol::VerifyOptions opts = checks(s);
    opts.lookup = lookupKeyKind(s, r.ctx, holder);
    protocol::Verification v = protocol::VerifyRequest(body, op, opts);
    if (!v.status) {
      const protocol::ProtoError* pe = As<protocol::ProtoError>(v.status.error());
      // The detailed 422 needs both a verified envelope and a protocol error. In other cases the
      // caller gets one fixed 401 body that doesn't say which step failed.
      if (!v.verified || !pe) {
        net::Response w =
            net::MakeResponse(401, "application/json", std::string(kUnauthenticatedBody));
        return w;
      }
      return auth_routes::answer(
          422, {.ok = false, .result = {}, .error = pe->Text(), .code = "refused"});
    }
    std::string origin = r.headers.Get("Origin");
    // Each With call returns a new context, so the result must be carried forward. signupHandler
    // later reads the client address from it and stepupHandler reads the browser facts.
    Context ctx = core::WithClientIP(r.ctx, ClientIP(r));
    ctx = core::WithOrigin(ctx, origin);
    ctx = core::WithDeviceProof(ctx, Bytes(body.begin(), body.end()));
    ctx = withBrowser(ctx, holder->kind, origin);
    RunAnswer got = h(ctx, *v.verified);
    if (!got.err) {
      // An error from the handler still becomes a JSON response with ok false; its code then
      // decides the HTTP status through failStatus, replacing the 200 set at first.
      const Error& err = got.err.error();
      adminclient::Response resp{.ok = false,
                                 .result = {},
                                 .error = auth_routes::afterRevoked(err.text()),
                                 .code = classifyAuth(err)};
      // Pending is the one failure whose answer is kept, as the caller needs the details of what
      // awaits approval.
      if (resp.code == "pending") resp.result = auth_routes::toRaw(got.answer);
      net::Response w = auth_routes::answer(200, resp);
      w.status = failStatus(w, resp.code);
      return w;
    }
    return auth_routes::answer(200, {.ok = true, .result = auth_routes::toRaw(got.answer)});
  };
}

// Doesn't use fromVerified, because a pending signup has to return its answer together with an
// error.
AuthHandler signupHandler(Server& s) {
  return [&s](const Context& ctx, const protocol::Verified& v) -> RunAnswer {
    core::SignupReq req;
    if (Status st = auth_routes::decodeBody(v, &req); !st) return {.answer = {}, .err = st};
    // Only self-serve signup, which creates a new org, is given the client address as an argument.
    core::Answered<core::SignupResp> got =
        req.new_org ? core::SelfServeSignup(s.core(), ctx, v, core::ClientIP(ctx), req)
                    : core::Signup(s.core(), ctx, v, req);
    RunAnswer out{.answer = auth_routes::toValue(got.answer), .err = got.err};
    // The core call succeeded but the approval is still open, so success is turned into the
    // pending error and the answer filled above stays in place.
    if (got.err && got.answer.pending)
      out.err =
          Fail(Error::Wrap(core::kErrPendingApproval, "the Owner binding needs its approval"));
    return out;
  };
}

AuthHandler signinHandler(Server& s) {
  return auth_routes::fromVerified(withCarried(
      [&s](const Context& ctx, const protocol::Verified& v) -> Result<boost::json::value> {
        core::SignInReq req;
        KORVEL_TRY(auth_routes::decodeBody(v, &req));
        core::SignInResp got = KORVEL_TRY(core::SignIn(s.core(), ctx, v, req));
        return auth_routes::toValue(got);
      }));
}

AuthHandler visitHandler(Server& s) {
  return auth_routes::fromVerified(withCarried(
      [&s](const Context& ctx, const protocol::Verified& v) -> Result<boost::json::value> {
        // The core returns finished JSON text; it is parsed into a value because the route expects
        // one and writes it out again.
        std::string got = KORVEL_TRY(core::VisitJSON(s.core(), ctx, v));
        return json::Parse(got);
      }));
}

// Issues a ticket for one write or for a batch. The order matters: resolve the org, spend the
// counter, check the browser's limits, then issue.
AuthHandler stepupHandler(Server& s) {
  return auth_routes::fromVerified(withCarried(
      [&s](const Context& ctx, const protocol::Verified& v) -> Result<boost::json::value> {
        core::Core& c = s.core();
        auth_routes::stepUpBody body;
        KORVEL_TRY(auth_routes::decodeBody(v, &body));
        std::string org = KORVEL_TRY(resolveOrg(s, ctx, body.org));
        // A text not of the org form: the store's refusal, as the counter's
        // transaction gave it.
        Result<OrgID> stored = core::storeOrg(org);
        // The counter is spent before the ticket checks below, so a request refused later has
        // still used its counter and a retry needs a fresh one. From here on stored is known to
        // hold an org.
        if (Status st = stored ? acceptCounter(s, ctx, *stored, v) : Status(Fail(stored.error()));
            !st) {
          if (Is(st.error(), store::kErrNoSuchOrg))
            return Fail(core::Refusef("the session isn't for this org"));
          return Fail(core::Refusef("counter: {}", st.error().text()));
        }
        core::BrowserRequest br = browserOf(ctx);
        // Checked by the counter: its row is the key's.
        const KeyID kid = KORVEL_TRY(ids::Known<KeyID>("key id", v.Env.kid));
        const OrgID& org_id = *stored;
        // The presence of items selects the batch, not its length: an empty list also takes this
        // branch. The verb must then be empty and args absent.
        if (body.items) {
          if (!body.verb.empty() || body.args)
            return Fail(core::Refusef(
                "a step-up ticket is for one write (verb, args) or a batch (items), not both"));
          std::vector<std::string> names;
          for (const adminclient::BatchItem& it : *body.items) names.push_back(it.verb);
          KORVEL_TRY(browserTicket(s, ctx, br.KeyKind, br.Origin, org_id, names));
          core::StepUpTicket t =
              KORVEL_TRY(issueBatch(s, ctx, body.session, kid, org_id, *body.items));
          return auth_routes::toValue(t);
        }
        // The browser check takes a list of verbs, so the single verb is passed as a span of one
        // without copying it.
        KORVEL_TRY(browserTicket(s, ctx, br.KeyKind, br.Origin, org_id,
                                 std::span<const std::string>(&body.verb, 1)));
        // Missing args count as an empty set, so the hash and the step-up test below have
        // something definite to work on.
        adminclient::Args args = body.args.value_or(adminclient::Args{});
        // Handled before the verb table is searched, so this name takes its own path and never
        // reaches Lookup. The token travels as part of the ticket's request here.
        if (body.verb == core::kSessionAddVerb) {
          core::StepUpTicket t =
              KORVEL_TRY(core::IssueSessionAdd(c, ctx, kid, org_id,
                                               {.Token = body.session,
                                                .To = adminclient::Str(args, "to"),
                                                .SSOToken = adminclient::Str(args, "sso_token"),
                                                .ArgsHash = adminclient::ArgsHash(args)}));
          return auth_routes::toValue(t);
        }
        // Splits at the first space only: "tech approve" gives "tech" and "approve", "a b c" gives
        // "a" and "b c", and a single word gives an empty rest.
        size_t sp = body.verb.find(' ');
        std::string_view noun = std::string_view(body.verb).substr(0, sp);
        std::string_view rest = sp == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(body.verb).substr(sp + 1);
        const Verb* verb = Lookup(s, noun, rest);
        if (!verb)
          return Fail(
              Error::Wrap(core::kErrNotFound, fmt::format("unknown command {}", Quote(body.verb))));
        // Runs before any ticket is made, so a failure here ends the request without issuing one.
        if (body.verb == "tech approve")
          KORVEL_TRY(core::OverLimitNamedByID(c, ctx, org_id, adminclient::Str(args, "approval"),
                                              adminclient::Str(args, "org")));
        // The need depends on the arguments as well as the verb. The ticket carries the verb and
        // the hash of these very arguments, while the summary is the readable form of the same
        // write.
        if (verb->NeedsStepUp(args)) {
          std::string summary = fmt::format(
              "{} in {}: {}", body.verb, auth_routes::orgHandle(s, ctx, org_id), summaryArgs(args));
          core::StepUpTicket t = KORVEL_TRY(core::IssueStepUp(
              c, ctx, body.session, kid, org_id,
              {.verb = body.verb, .args_hash = adminclient::ArgsHash(args)}, summary));
          return auth_routes::toValue(t);
        }
        return Fail(core::Refusef("{} needs no step-up for these arguments", body.verb));
      }));
}

// Builds the principal for a verb call. Most failures return the same bare error, so the caller
// can't tell a bad signature from a bad body or org; only known session and counter problems carry
// a cause.
Authenticator verbAuthenticator(Server& s) {
  return [&s](const net::Request& r, std::string_view body) -> Result<Authed> {
    const Error& unauth = protocol::kErrUnauthenticated;
    auto holder = std::make_shared<keyKind>();
    protocol::VerifyOptions opts = checks(s);
    opts.lookup = lookupKeyKind(s, r.ctx, holder);
    protocol::Verification v = protocol::VerifyRequest(body, "admin", opts);
    if (!v.status || !v.verified) return Fail(unauth);
    auth_routes::verbBody vb;
    if (!auth_routes::decodeBody(*v.verified, &vb)) return Fail(unauth);
    // The verb in the signed body must equal the one in the URL, otherwise a body signed for one
    // verb could be posted to the route of another.
    if (vb.verb != VerbRouteKey(r.target.empty() ? r.path : r.target)) return Fail(unauth);
    Result<std::string> org = resolveOrg(s, r.ctx, vb.org);
    if (!org) return Fail(unauth);
    Context sctx = r.ctx;
    if (!body.empty()) sctx = core::WithDeviceProof(sctx, Bytes(body.begin(), body.end()));
    // The home statement has to be in the context before ResolveSession is called, since the
    // session is resolved with this context.
    sctx = core::WithHomeStatement(sctx, vb.home_statement, vb.home_trust);
    const std::string& kid = v.verified->Env.kid;
    // The session is resolved before the counter is touched, so a request with a dead session
    // doesn't use up a counter. stepupHandler spends the counter first.
    Result<core::SessionPrincipal> sp =
        core::ResolveSession(s.core(), sctx, vb.session, KeyID::Parse(kid), OrgID::Parse(*org));
    if (!sp) {
      if (!sessionCode(sp.error()).empty()) return Fail(auth_routes::unauthenticatedBy(sp.error()));
      return Fail(unauth);
    }
    // A text not of the org form: the store's refusal, as the counter's
    // transaction gave it.
    Result<OrgID> org_id = core::storeOrg(*org);
    if (Status st =
            org_id ? acceptCounter(s, sctx, *org_id, *v.verified) : Status(Fail(org_id.error()));
        !st) {
      if (std::optional<counterError> ce = counterRefusal(st.error()))
        return Fail(auth_routes::unauthenticatedBy(Error::Typed(ce->code, *ce)));
      return Fail(unauth);
    }
    // Args and the idempotency key are moved out of vb here and must not be read from it
    // afterwards. The nonce is left blank in the request and travels in the principal instead.
    adminclient::Request req{.args = std::move(vb.args),
                             .idempotency_key = std::move(vb.idempotency_key),
                             .dry_run = vb.dry_run,
                             .nonce = ""};
    Authed a{.request = json::Marshal(req), .principal = {}, .ctx = sctx};
    Principal& p = a.principal;
    p.Device = sp->Kid;
    // Moves the org out, which is fine only because the counter step above was its last use.
    p.Org = std::move(*org_id);
    p.User = sp->UserID;
    p.Roles = sp->Roles;
    p.DeviceApproved = sp->DeviceApproved;
    p.Home = sp->HomeOrg;
    // Keeps the whole signed body as received, not the decoded fields, so the signature can still
    // be checked against it.
    p.Envelope = Bytes(body.begin(), body.end());
    p.Session = vb.session;
    p.StepUp = vb.stepup;
    p.HomeStatement = vb.home_statement;
    p.HomeTrust = vb.home_trust;
    p.Nonce = vb.nonce;
    // The kind was filled in by the key lookup during VerifyRequest, so it describes the key that
    // signed this request; the origin comes from an HTTP header outside the signed body.
    p.Browser = {.KeyKind = holder->kind, .Origin = r.headers.Get("Origin")};
    return a;
  };
}

}  // namespace korvel::adminapi
