/*
 * Calls the admin API over HTTP: builds a request, seals it with the device key, posts it and
 * reads the JSON answer. Signed calls pass through sendSigned, which may renew a home statement,
 * and sendOnce, which does one exchange. Above them, the guarded calls first try the write as it
 * is and, on a "step_up" refusal, obtain a ticket, ask the prover and send again. A server's
 * refusal comes back as a Response, while transport trouble and foreign bodies come back as
 * errors. The Client holds the counter and the session between calls, so signing in comes before
 * verbs that need a session.
 */
#include "adminclient/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <utility>

#include "base/ascii.h"
#include "base/encoding.h"
#include "base/random.h"
#include "net/client.h"
#include "protocol/envelope.h"

namespace korvel::adminclient {

const Error kErrNoSelfServe =
    NewError("this instance takes no self-serve sign-ups (it pins no legal texts)");

// Sixteen random bytes become 22 characters, as 128 bits take 22 digits of 6 bits without padding.
std::string NewNonce() { return B64UrlEncode(RandomBytes(16)); }

namespace client {

// Statuses a proxy gives when the server behind it fails or is away. 500 isn't among them, since
// control itself may send it.
bool gatewayStatus(int status) { return status == 502 || status == 503 || status == 504; }

// The media type of a Content-Type as it may be shown on a terminal: its
// type and subtype alone, "" when absent or holding anything else.
std::string shownType(std::string_view header) {
  // With no ';' find gives npos and the whole header is taken. "Text/HTML; charset=utf-8" ends up
  // as "text/html".
  std::string_view type = header.substr(0, header.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  // An overlong type is dropped, not cut, so a shown type is a complete one.
  if (type.empty() || type.size() > 80) return {};
  std::string out;
  for (char ch : type) {
    char c = ch >= 'A' && ch <= 'Z' ? char(ch - 'A' + 'a') : ch;
    bool ok = ascii::IsLower(c) || ascii::IsDigit(c) ||
              std::string_view("!#$&^_.+-/").find(c) != std::string_view::npos;
    // One character outside the set discards the whole value, so control characters in a header
    // can't reach the terminal through the error text.
    if (!ok) return {};
    out += c;
  }
  return out;
}

// The API's record: a JSON object with a boolean "ok". A lenient decode
// alone would take any object (a gateway's {"message": …}) for a failure
// with no words.
bool apiRecord(std::string_view body) {
  Result<boost::json::value> v = json::Parse(body);
  if (!v || !v->is_object()) return false;
  const boost::json::value* ok = v->as_object().if_contains("ok");
  return ok && ok->is_bool();
}

}  // namespace client

// Explains a body that isn't an API record. The gateway statuses are tested first because there
// the page comes from the front, and its content type would say nothing about control. Both errors
// carry the HTTP status as a typed value, so callers needn't parse it from the words.
Error NotAnAnswer(const net::Response& got, std::string_view where) {
  if (client::gatewayStatus(got.status))
    return Error::Typed(
        fmt::format("control didn't answer behind {} (HTTP {}): the front there answered for it "
                    "(is korvel control running behind it?)",
                    where, got.status),
        HTTPStatus{got.status});
  std::string type = client::shownType(got.headers.Get("Content-Type"));
  return Error::Typed(
      fmt::format("admin API: HTTP {}: {} answered {}, not the admin API's JSON (is that "
                  "control's admin API?)",
                  got.status, where, type.empty() ? "something" : type),
      HTTPStatus{got.status});
}

// Doesn't judge the status: a 403 whose body is a record with "ok" false is a normal Response. An
// error means that the body wasn't a record or couldn't be decoded.
Result<Response> ReadAnswer(const net::Response& got, std::string_view where) {
  Response r;
  if (!client::apiRecord(got.body) || !json::Unmarshal(got.body, &r))
    return Fail(NotAnAnswer(got, where));
  return r;
}

namespace client {

constexpr size_t kAnswerLimit = 16 * 1024 * 1024;
constexpr size_t kLegalLimit = 1024 * 1024;
// Applies when exchange makes its own HTTP client; one supplied in the Client keeps its own
// settings.
constexpr auto kDefaultTimeout = std::chrono::seconds(120);
// Bounds for the clip value the server reports, in milliseconds: two minutes to one hour.
constexpr int64_t kClipFloorMs = 120'000;
constexpr int64_t kClipCeilMs = 3'600'000;

constexpr std::string_view kSignupRoute = "/v1/admin/auth/signup";
constexpr std::string_view kSignInRoute = "/v1/admin/auth/signin";
constexpr std::string_view kVisitRoute = "/v1/admin/auth/visit";
constexpr std::string_view kStepUpRoute = "/v1/admin/auth/stepup";

// Args hold JSON text, so plain values must be encoded first: the string abc becomes "abc" with
// its quotes.
template <class T>
json::RawJson raw(const T& v) {
  return json::RawJson{json::Marshal(v)};
}

// Routes begin with a slash, so one left on the base would double it. A base ending in "//" loses
// both.
std::string trimmedBase(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

// The HTTP exchange of one request: the client's own HTTP client, or a new
// one for this request.
Result<net::Response> exchange(const Client& c, const Context& ctx, net::ClientRequest req) {
  // req is this function's own copy, so a second attempt starts from a bare route and the base
  // isn't added twice.
  req.path = trimmedBase(c.BaseURL) + req.path;
  Result<net::Response> got;
  if (c.HTTP) {
    got = c.HTTP->Do(ctx, req);
  } else {
    net::ClientOptions opts;
    opts.timeout = kDefaultTimeout;
    net::HttpClient http(std::move(opts));
    got = http.Do(ctx, req);
  }
  // Rewords just the case where nothing listens and wraps the cause inside; other transport errors
  // go back unchanged.
  if (!got && Is(got.error(), net::kErrNoListener))
    return Fail(Error::Wrapped(
        fmt::format("control didn't answer at {}: nothing listens there (is korvel control "
                    "running, and is that its admin API?)",
                    trimmedBase(c.BaseURL)),
        got.error()));
  return got;
}

// One signed request as the table of routes has it.
struct Send {
  // route, op and nonce are borrowed views. The strings behind them must live until sendSigned
  // returns.
  std::string_view route;
  std::string_view op;
  std::string_view nonce;  // "" a fresh one per attempt
  std::string org;
  Args members;
  // Passed to Seal. The auth routes set it; verb calls and step-up requests leave it false.
  bool introduce = false;
  bool retry = false;  // the route allows the statement retry
};

// Seals and posts one attempt; statement "" carries none.
Result<Answer> sendOnce(Client& c, const Context& ctx, const Send& s,
                        const std::string& statement) {
  if (!c.Key) return Fail("admin API: the client has no device key");
  // Made at the first send and kept in the Client, so later requests continue the same count.
  if (!c.Counter) c.Counter = protocol::NewDeviceCounter(0);
  // Taken for each attempt, so a renewed request has its own number. A number is spent even if a
  // later step fails before anything is posted.
  uint64_t ctr = KORVEL_TRY(c.Counter->Take());
  protocol::ReqCommon common;
  common.op = std::string(s.op);
  common.pv = 1;
  common.aud = c.Aud;
  common.org = s.org;
  common.ts = UnixMilli(c.Now());
  common.nonce = s.nonce.empty() ? NewNonce() : std::string(s.nonce);
  common.ctr = ctr;

  // Route members over the common part, the statement members over both.
  Args body;
  // Encoding and decoding again turns the struct into a map, so members can be laid over it by
  // key.
  if (Status st = json::Unmarshal(json::Marshal(common), &body); !st) return Fail(st.error());
  for (const auto& [k, v] : s.members) body[k] = v;
  if (!statement.empty()) {
    body["home_statement"] = raw(statement);
    // Trust is asked for just when a statement goes along, and an empty answer leaves the member
    // out.
    if (c.CarryTrust) {
      std::string trust = KORVEL_TRY(c.CarryTrust(ctx, s.org, statement));
      if (!trust.empty()) body["home_trust"] = raw(trust);
    }
  }
  // Seal takes the finished JSON, so members have to be in the body by now; one added later
  // wouldn't be in the envelope.
  protocol::Envelope env =
      KORVEL_TRY(protocol::Seal(*c.Key, "dev-req", json::Marshal(body), s.introduce));

  net::ClientRequest req;
  req.method = "POST";
  req.path = std::string(s.route);
  req.headers.Set("Content-Type", "application/json");
  req.body = env.Marshal();
  req.read_at_most = kAnswerLimit;
  net::Response resp = KORVEL_TRY(exchange(c, ctx, std::move(req)));

  Answer a;
  a.status = resp.status;
  a.resp = KORVEL_TRY(ReadAnswer(resp, trimmedBase(c.BaseURL)));
  // Listens to the clip value just when a statement was sent and the value is positive. A reported
  // 5,000 is passed on as 120,000, and 7,200,000 as 3,600,000.
  if (!statement.empty() && a.resp.home_clip_ms > 0 && c.SeeClip)
    c.SeeClip(std::chrono::milliseconds(
        std::clamp<int64_t>(a.resp.home_clip_ms, kClipFloorMs, kClipCeilMs)));
  return a;
}

// Every signed POST: carries the home statement when a hook gives one, and
// renews it once when the server says it is too old.
Result<Answer> sendSigned(Client& c, const Context& ctx, const Send& s) {
  // Without a hook there is no statement to renew, so one attempt is enough.
  if (!c.Carry) return sendOnce(c, ctx, s, "");
  std::string statement = KORVEL_TRY(c.Carry(ctx, s.org, false));
  Answer first = KORVEL_TRY(sendOnce(c, ctx, s, statement));
  // A second attempt needs a statement that was sent, the code "statement_too_old", a route that
  // allows it and no nonce from the caller, because a fixed nonce would go out twice.
  if (statement.empty() || first.resp.ok || first.resp.code != "statement_too_old" ||
      !s.nonce.empty() || !s.retry)
    return first;
  // The true asks the hook for a new statement. The second answer is returned whatever it says, so
  // there are at most two attempts.
  std::string renewed = KORVEL_TRY(c.Carry(ctx, s.org, true));
  return sendOnce(c, ctx, s, renewed);
}

// The verb call every path shares.
struct VerbCall {
  std::string_view noun;
  std::string_view verb;
  // args and proof are borrowed, as are the views. Whoever fills this in keeps them alive until
  // the call returns; callers do so with locals.
  const Args* args = nullptr;
  std::string_view idempotency_key;
  bool dry_run = false;
  std::string_view nonce;
  const StepUpProof* proof = nullptr;
};

// A caller's request as a verb call over args (the request's own, or a
// copy the call changed).
VerbCall verbCallOf(std::string_view noun, std::string_view verb, const Request& req,
                    const Args& args) {
  return {.noun = noun,
          .verb = verb,
          .args = &args,
          .idempotency_key = req.idempotency_key,
          .dry_run = req.dry_run,
          .nonce = req.nonce};
}

// "bridge" and "mode" give /v1/admin/bridge/mode, and a space inside a verb becomes %20. Other
// characters go through unescaped, so names must not hold a '?' or '#'.
std::string verbRoute(std::string_view noun, std::string_view verb) {
  std::string route = "/v1/admin/";
  for (char ch : fmt::format("{}/{}", noun, verb)) {
    if (ch == ' ')
      route += "%20";
    else
      route += ch;
  }
  return route;
}

// An org among the arguments wins over the client's own. It is taken as typed, so it can be a
// handle.
std::string orgOf(const Client& c, const Args& args) {
  std::string org = Str(args, "org");
  return org.empty() ? c.Org : org;
}

Result<Answer> call(Client& c, const Context& ctx, const VerbCall& v) {
  static const Args kNone;
  // Null means no arguments, sent as an empty object. The static keeps the reference valid.
  const Args& args = v.args ? *v.args : kNone;
  // Kept in a local because Send holds just a view of it.
  std::string route = verbRoute(v.noun, v.verb);
  Send s;
  s.route = route;
  s.op = "admin";
  s.nonce = v.nonce;
  s.org = orgOf(c, args);
  s.members["session"] = raw(c.Session);
  s.members["verb"] = raw(fmt::format("{} {}", v.noun, v.verb));
  s.members["args"] = raw(args);
  s.members["idempotency_key"] = raw(v.idempotency_key);
  s.members["dry_run"] = raw(v.dry_run);
  if (c.Version) s.members["client"] = raw(*c.Version);
  if (v.proof) s.members["stepup"] = raw(*v.proof);
  // With a proof the request isn't sent again for an old statement, since the same ticket or token
  // would go out twice. This also covers a proof holding nothing but an SSO token.
  s.retry = v.proof == nullptr;
  return sendSigned(c, ctx, s);
}

// "tech approve" names its org by handle for people; the step-up binds the
// id, so a handle is looked up through "me show" first.
Args techApproveOrg(Client& c, const Context& ctx, std::string_view noun, std::string_view verb,
                    const Args& args) {
  // Gives back the arguments unchanged whenever the lookup fails or finds nothing, so the real
  // call, not this helper, reports what is wrong.
  if (noun != "tech" || verb != "approve") return args;
  std::string given = Str(args, "org");
  if (given.empty() || given.starts_with("org_")) return args;
  Args only = {{"org", raw(given)}};
  Result<Answer> me = call(c, ctx, {.noun = "me", .verb = "show", .args = &only});
  if (!me || !me->resp.ok) return args;
  Result<boost::json::value> v = json::Parse(me->resp.result.text);
  if (!v || !v->is_object()) return args;
  const boost::json::value* orgs = v->as_object().if_contains("orgs");
  if (!orgs || !orgs->is_array()) return args;
  for (const boost::json::value& e : orgs->as_array()) {
    if (!e.is_object()) continue;
    const boost::json::value* handle = e.as_object().if_contains("handle");
    const boost::json::value* id = e.as_object().if_contains("org");
    if (!handle || !id || !handle->is_string() || !id->is_string()) continue;
    // The handle must match exactly and the id must have its prefix; the first such entry wins.
    // Given "acme" and an entry with handle "acme" and org "org_1", the copy's org becomes
    // "org_1".
    if (handle->as_string() != given || !id->as_string().starts_with("org_")) continue;
    Args out = args;
    out["org"] = raw(std::string(id->as_string()));
    return out;
  }
  return args;
}

// The SSO token of the write window, asked for at most once per guarded
// call or batch.
struct TokenCache {
  // Stays true even if the hook returned an empty token, so the user isn't prompted again for each
  // item.
  bool asked = false;
  std::string token;
};

struct WindowOutcome {
  Answer answer;
  // True when the answer beside it is a "step_up" refusal that the caller still has to resolve
  // with a ticket.
  bool need_step_up = false;
};

// Reads a flag from the refusal's result. A result that is missing, malformed or without the
// boolean counts as false, which leads to the full step-up.
bool windowSSO(const Response& r) {
  Result<boost::json::value> v = json::Parse(r.result.text);
  if (!v || !v->is_object()) return false;
  const boost::json::value* w = v->as_object().if_contains("window_sso");
  return w && w->is_bool() && w->as_bool();
}

// Tries the write without a ticket, adding the SSO token if one is cached. v is a copy, so
// pointing its proof at the local window leaves the caller's call untouched.
Result<WindowOutcome> windowCall(Client& c, const Context& ctx, VerbCall v, TokenCache& cache) {
  StepUpProof window;
  if (!cache.token.empty()) {
    window.sso_token = cache.token;
    v.proof = &window;
  }
  Answer a = KORVEL_TRY(call(c, ctx, v));
  // Success and refusals for other reasons are final here: a step-up wouldn't change them.
  if (a.resp.ok || a.resp.code != "step_up") return WindowOutcome{std::move(a), false};
  // A cached token implies asked, so a token that was sent and turned down goes straight to the
  // full step-up instead of to a second prompt.
  if (windowSSO(a.resp) && c.SSOToken && !cache.asked) {
    cache.asked = true;
    cache.token = c.SSOToken(ctx);
    if (!cache.token.empty()) {
      window.sso_token = cache.token;
      v.proof = &window;
      Answer again = KORVEL_TRY(call(c, ctx, v));
      // Judges the second answer anew: it may have succeeded, or failed for a reason that a ticket
      // doesn't cure.
      bool need = !again.resp.ok && again.resp.code == "step_up";
      return WindowOutcome{std::move(again), need};
    }
  }
  return WindowOutcome{std::move(a), true};
}

// Ticket, proof, and the write sent again with it.
Result<Answer> stepUpAndCall(Client& c, const Context& ctx, VerbCall v, const Prover& prover) {
  // Needs v.args to be set. The ticket is requested for the same noun, verb and arguments that are
  // sent afterwards, and a failed ticket or prover returns before the write is sent again.
  StepUpTicket t = KORVEL_TRY(c.StepUp(ctx, v.noun, v.verb, *v.args));
  ProverAnswer pa = KORVEL_TRY(prover(ctx, t));
  StepUpProof proof{.ticket = t.ticket, .assertion = pa.assertion, .sso_token = pa.sso_token};
  v.proof = &proof;
  return call(c, ctx, v);
}

// Keeps "pending" apart from refusals because a batch continues past a pending item and stops at a
// refused one.
std::string_view statusOf(const Response& r) {
  if (r.ok) return kBatchDone;
  if (r.code == "pending") return kBatchPending;
  return kBatchRefused;
}

// Splits at the first space, so "a b c" gives "a" and "b c", and a text without a space gives an
// empty verb. Both parts are views into text.
std::pair<std::string_view, std::string_view> splitVerb(std::string_view text) {
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) return {text, ""};
  return {text.substr(0, sp), text.substr(sp + 1)};
}

// Turns a refusal into an error, since without a ticket the callers have nothing to go on with.
Result<StepUpTicket> ticketOf(const Response& r) {
  if (!r.ok) return Fail(fmt::format("step-up ticket: {} ({})", r.error, r.code));
  StepUpTicket t;
  KORVEL_TRY(json::Unmarshal(r.result.text, &t));
  return t;
}

// The batch step-up of the items left: one ticket, one prover call, the
// items sent in order under the ticket.
BatchOutcome batchStepUp(Client& c, const Context& ctx, const std::vector<BatchItem>& items,
                         const Prover& prover) {
  // If the ticket or the prover fails, results stays empty and error tells why; CallBatch then
  // keeps its own "not run" entries.
  BatchOutcome out;
  Result<StepUpTicket> t = c.StepUpBatch(ctx, items);
  if (!t) {
    out.error = t.error();
    return out;
  }
  out.ticket = *t;
  Result<ProverAnswer> pa = prover(ctx, out.ticket);
  if (!pa) {
    out.error = pa.error();
    return out;
  }
  // Marks the items as not run before sending the first, so an early return leaves the right
  // status on the rest.
  for (size_t i = 0; i < items.size(); i++)
    out.results.push_back(BatchResult{.index = static_cast<int64_t>(i + 1),
                                      .verb = items[i].verb,
                                      .status = std::string(kBatchNotRun)});
  for (size_t i = 0; i < items.size(); i++) {
    StepUpProof proof{.ticket = out.ticket.ticket, .idx = static_cast<int64_t>(i + 1)};
    // The prover's answer goes with the first item alone. Later items carry the shared ticket and
    // their own position, counted from 1.
    if (i == 0) {
      proof.assertion = pa->assertion;
      proof.sso_token = pa->sso_token;
    }
    auto [noun, verb] = splitVerb(items[i].verb);
    Result<Answer> a =
        call(c, ctx, {.noun = noun, .verb = verb, .args = &items[i].args, .proof = &proof});
    BatchResult& r = out.results[i];
    if (!a) {
      r.status = std::string(kBatchRefused);
      out.error = a.error();
      return out;
    }
    r.status = std::string(statusOf(a->resp));
    r.response = std::move(a->resp);
    if (r.status == kBatchRefused) return out;
  }
  return out;
}

}  // namespace client

namespace client {

// An auth route: its answer, the session it brings.
Result<Response> auth(Client& c, const Context& ctx, std::string_view route, std::string_view op,
                      std::string_view nonce, const Args& members) {
  // retry stays false here, so "statement_too_old" on an auth route goes back to the caller.
  Answer a = KORVEL_TRY(sendSigned(c, ctx,
                                   {.route = route,
                                    .op = op,
                                    .nonce = nonce,
                                    .org = c.Org,
                                    .members = members,
                                    .introduce = true}));
  return std::move(a.resp);
}

// The "session" member of an answer's result, when it is a string.
std::optional<std::string> sessionOf(const Response& r) {
  Result<boost::json::value> v = json::Parse(r.result.text);
  if (!v || !v->is_object()) return std::nullopt;
  const boost::json::value* s = v->as_object().if_contains("session");
  if (!s || !s->is_string()) return std::nullopt;
  return std::string(s->as_string());
}

// An unsigned GET: the body of a 200 answer read through limit.
Result<net::Response> get(const Client& c, const Context& ctx, std::string_view route,
                          size_t limit) {
  // The status isn't checked here; Legal and readAs decide what it means.
  net::ClientRequest req;
  req.method = "GET";
  req.path = std::string(route);
  req.read_at_most = limit;
  return exchange(c, ctx, std::move(req));
}

// An unsigned read's answer decoded as T. Another status is its error, in
// the words every answer takes when the body isn't the API's.
template <class T>
Result<T> readAs(const net::Response& r, std::string_view base) {
  // For a status other than 200, a body that is an API record gives a short error with the status
  // alone, and a foreign body is described by NotAnAnswer. A 200 body needn't be a record, since
  // the verb list is an array.
  if (r.status != 200 && apiRecord(r.body))
    return Fail(Error::Typed(fmt::format("admin API: HTTP {}", r.status), HTTPStatus{r.status}));
  T out;
  if (r.status != 200 || !json::Unmarshal(r.body, &out))
    return Fail(NotAnAnswer(r, trimmedBase(base)));
  return out;
}

}  // namespace client

Result<Response> Client::Signup(const Context& ctx, std::string_view nonce, std::string_view invite,
                                std::string_view display_name, const json::RawJson& registration) {
  // registration is already JSON text; encoding it like the other two would turn it into something
  // else.
  Args members = {{"invite", client::raw(invite)},
                  {"display_name", client::raw(display_name)},
                  {"registration", registration}};
  return SignupWith(ctx, nonce, members);
}

Result<Response> Client::SignupWith(const Context& ctx, std::string_view nonce,
                                    const Args& members) {
  Response r =
      KORVEL_TRY(client::auth(*this, ctx, client::kSignupRoute, "admin-signup", nonce, members));
  // Replaces the session just when the answer brings a non-empty one, so a sign-up answered
  // without a session leaves the current one in place.
  if (r.ok)
    if (std::optional<std::string> s = client::sessionOf(r); s && !s->empty()) Session = *s;
  return r;
}

Result<Response> Client::SignIn(const Context& ctx, std::string_view nonce,
                                const protocol::UserAuth& auth) {
  return SignInWith(ctx, nonce, {{"auth", client::raw(auth)}});
}

Result<Response> Client::SignInWith(const Context& ctx, std::string_view nonce,
                                    const Args& members) {
  Response r =
      KORVEL_TRY(client::auth(*this, ctx, client::kSignInRoute, "admin-signin", nonce, members));
  // Unlike sign-up, a successful sign-in without a session string clears the old one. A refused
  // sign-in leaves it as it was.
  if (r.ok) Session = client::sessionOf(r).value_or("");
  return r;
}

Result<Response> Client::Visit(const Context& ctx, std::string_view nonce, const Args& members) {
  // Returns the answer as it is and leaves Session alone, even if the result holds one.
  return client::auth(*this, ctx, client::kVisitRoute, "admin-visit", nonce, members);
}

Result<Answer> Client::Call(const Context& ctx, std::string_view noun, std::string_view verb,
                            const Request& req) {
  // Makes no step-up of its own: a "step_up" refusal is handed to the caller.
  return client::call(*this, ctx, client::verbCallOf(noun, verb, req, req.args));
}

Result<Answer> Client::CallWithProof(const Context& ctx, std::string_view noun,
                                     std::string_view verb, const Request& req,
                                     const StepUpProof& proof) {
  client::VerbCall v = client::verbCallOf(noun, verb, req, req.args);
  v.proof = &proof;
  return client::call(*this, ctx, v);
}

Result<Answer> Client::CallStepUp(const Context& ctx, std::string_view noun, std::string_view verb,
                                  const Request& req, const Prover& prover, bool dry_run_first) {
  // Held in a local because the call below points into it. Resolving the org first means the
  // ticket and the write name the same one.
  Args args = client::techApproveOrg(*this, ctx, noun, verb, req.args);
  client::VerbCall v = client::verbCallOf(noun, verb, req, args);
  if (!prover) return client::call(*this, ctx, v);
  // With a nonce fixed by the caller this first try is skipped, because it would use the nonce
  // that the stepped-up write has to carry.
  if (req.nonce.empty()) {
    client::TokenCache cache;
    client::WindowOutcome w = KORVEL_TRY(client::windowCall(*this, ctx, v, cache));
    if (!w.need_step_up) return std::move(w.answer);
  }
  if (dry_run_first && !req.dry_run) {
    // A dry run stores no idempotency record and needs no proof.
    const Request dry{.args = req.args, .idempotency_key = "", .dry_run = true, .nonce = ""};
    // Uses the resolved args, not the dry request's own copy. Its empty nonce leaves the caller's
    // nonce for the write.
    Answer checked =
        KORVEL_TRY(client::call(*this, ctx, client::verbCallOf(noun, verb, dry, args)));
    // A "step_up" code is expected here and passes, as the proof is about to answer it. Another
    // refusal is returned before the prover is asked, which spares the user a prompt for a write
    // that would fail.
    if (!checked.resp.ok && checked.resp.code != "step_up") return checked;
  }
  return client::stepUpAndCall(*this, ctx, v, prover);
}

Result<StepUpTicket> Client::StepUp(const Context& ctx, std::string_view noun,
                                    std::string_view verb, const Args& args) {
  // Sends the full arguments, and names the org by the same rule as call does, so ticket and write
  // agree on it.
  Answer a = KORVEL_TRY(
      client::sendSigned(*this, ctx,
                         {.route = client::kStepUpRoute,
                          .op = "admin-stepup",
                          .org = client::orgOf(*this, args),
                          .members = {{"session", client::raw(Session)},
                                      {"verb", client::raw(fmt::format("{} {}", noun, verb))},
                                      {"args", client::raw(args)}},
                          .retry = true}));
  return client::ticketOf(a.resp);
}

Result<StepUpTicket> Client::StepUpBatch(const Context& ctx, const std::vector<BatchItem>& items) {
  // Hashes worked out here from the caller's list, to hold against what the server put into the
  // ticket.
  std::vector<StepUpItem> want;
  for (const BatchItem& it : items)
    want.push_back({.verb = it.verb, .args_hash = ArgsHash(it.args)});
  Answer a = KORVEL_TRY(client::sendSigned(
      *this, ctx,
      {.route = client::kStepUpRoute,
       .op = "admin-stepup",
       .org = Org,
       .members = {{"session", client::raw(Session)}, {"items", client::raw(items)}},
       .retry = true}));
  StepUpTicket t = KORVEL_TRY(client::ticketOf(a.resp));
  // The ticket must be for a batch, with the same overall hash and length, before the prover sees
  // it. The length test also keeps the index in the loop below within t.items.
  if (t.verb != "batch" || t.args_hash != BatchHash(want) || t.items.size() != want.size())
    return Fail("step-up ticket: the batch ticket isn't for the list asked for");
  for (size_t i = 0; i < want.size(); i++)
    if (t.items[i].verb != want[i].verb || t.items[i].args_hash != want[i].args_hash)
      return Fail(fmt::format("step-up ticket: batch item {} isn't the one asked for", i + 1));
  return t;
}

// Sends the items in order without a ticket until one needs a step-up, then covers that item and
// the rest with one prover call. It stops at the first refusal or error, and items not reached
// keep their "not run" status.
BatchOutcome Client::CallBatch(const Context& ctx, const std::vector<BatchItem>& items,
                               const Prover& prover) {
  BatchOutcome out;
  if (!prover) {
    out.error = Error::New("a batch needs a step-up prover (a profile with a passkey)");
    return out;
  }
  for (size_t i = 0; i < items.size(); i++)
    out.results.push_back(BatchResult{.index = static_cast<int64_t>(i + 1),
                                      .verb = items[i].verb,
                                      .status = std::string(kBatchNotRun)});
  // Shared by the whole loop, so a token obtained for one item serves the next ones too.
  client::TokenCache cache;
  for (size_t i = 0; i < items.size(); i++) {
    auto [noun, verb] = client::splitVerb(items[i].verb);
    client::VerbCall v{.noun = noun, .verb = verb, .args = &items[i].args};
    BatchResult& r = out.results[i];
    Result<client::WindowOutcome> w = client::windowCall(*this, ctx, v, cache);
    if (!w) {
      r.status = std::string(kBatchRefused);
      out.error = w.error();
      return out;
    }
    if (!w->need_step_up) {
      r.status = std::string(client::statusOf(w->answer.resp));
      r.response = std::move(w->answer.resp);
      if (r.status == kBatchRefused) return out;
      continue;
    }
    // When just the last item is left, an ordinary ticket for that one verb is used in place of a
    // batch ticket.
    if (i + 1 == items.size()) {
      Result<Answer> a = client::stepUpAndCall(*this, ctx, v, prover);
      if (!a) {
        r.status = std::string(kBatchRefused);
        out.error = a.error();
        return out;
      }
      r.status = std::string(client::statusOf(a->resp));
      r.response = std::move(a->resp);
      return out;
    }
    // Starts at the item that was refused, so it is sent again under the ticket, while those
    // before it aren't repeated.
    std::vector<BatchItem> rest(items.begin() + static_cast<std::ptrdiff_t>(i), items.end());
    BatchOutcome b = client::batchStepUp(*this, ctx, rest, prover);
    for (BatchResult& br : b.results) {
      // Positions in b count from 1 within the rest. If the rest began at i = 2, its first result
      // has index 1, becomes 3 and lands in results[2].
      br.index += static_cast<int64_t>(i);
      out.results[static_cast<size_t>(br.index - 1)] = std::move(br);
    }
    out.ticket = std::move(b.ticket);
    out.error = std::move(b.error);
    return out;
  }
  // Reached when no item needed a step-up and none was refused, and also for an empty list, which
  // gives no results and no error.
  return out;
}

Result<std::vector<VerbInfo>> Client::Verbs(const Context& ctx) {
  net::Response r = KORVEL_TRY(client::get(*this, ctx, "/v1/admin/verbs", client::kAnswerLimit));
  return client::readAs<std::vector<VerbInfo>>(r, BaseURL);
}

Result<SignupTerms> Client::Legal(const Context& ctx) {
  net::Response r = KORVEL_TRY(client::get(*this, ctx, "/v1/admin/legal", client::kLegalLimit));
  // Checked ahead of the body, so a 404 means no self-serve sign-up whatever the body holds.
  if (r.status == 404) return Fail(kErrNoSelfServe);
  return client::readAs<SignupTerms>(r, BaseURL);
}

}  // namespace korvel::adminclient
