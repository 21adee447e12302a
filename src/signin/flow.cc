/*
 * Signs a person in through an OpenID Connect provider in the browser, and trades a refresh token
 * for new tokens without one. SignIn reads the discovery document, starts a loopback server, opens
 * the authorization URL and blocks in Wait. The server's Callback puts a Delivery into Shared's
 * slot; for a code it then blocks in Await until SignIn has made the token exchange and called
 * Answer, so the page can show how the exchange went. Shared's one mutex and condition variable
 * serve both directions and the stop. Refresh uses the same discover and token steps, with no
 * server.
 */
#include "signin/flow.h"

#include <spawn.h>
#include <sys/wait.h>

#include <boost/url/parse.hpp>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "fmt/format.h"
#include "net/client.h"
#include "signin/callbackpage/page.h"
#include "signin/loopback.h"

// POSIX leaves this declaration to the program. OpenBrowser passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace korvel::signin {
namespace flow_cc {

// Bounds both the discovery document and the token answer: 1 << 20 is 1,048,576 bytes.
constexpr size_t kMaxBody = 1 << 20;

// Scopes are built as fixed words, a space and sso.api_scope; when api_scope is empty, this
// removes the space left at the end. Text of white space alone gives "".
std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(" \t\r\n\f\v");
  return std::string(s.substr(b, e - b + 1));
}

// A space becomes '+', and a real '+' becomes %2B, so the two stay distinct. Other bytes outside
// the unreserved set are escaped one by one: the two UTF-8 bytes of "é" give %C3%A9. The unsigned
// char matters, since std::isalnum is undefined for negative values other than EOF.
std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The flow's client, or a fresh one with a 30 s overall time-out.
std::shared_ptr<const net::HttpClient> Client(const Flow& f) {
  if (f.http) return f.http;
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  return std::make_shared<net::HttpClient>(opts);
}

// One delivered callback: the code or the provider's error, and the channel
// on which the waiting sign-in reports its token exchange.
struct Delivery {
  std::string code;
  std::optional<Error> err;
  // Null when err is set: no exchange follows an error, so nothing waits for its outcome.
  std::shared_ptr<std::optional<Status>> answer;
};

// What the sign-in and its callback handler share. One mutex guards the
// result slot (capacity 1), the answer slots and the stop signal.
struct Shared {
  // Set before the server listens and only read from then on, which is why it isn't guarded.
  std::string state;
  Mutex mu;
  CondVar cv;
  std::optional<Delivery> slot GUARDED_BY(mu);
  bool stopped GUARDED_BY(mu) = false;

  // Puts d into the slot, waiting while it is full; false once stopped.
  bool Deliver(Delivery d) EXCLUDES(mu) {
    MutexLock lock(mu);
    while (!(stopped || !slot)) cv.Wait(mu);
    if (stopped) return false;
    slot = std::move(d);
    cv.NotifyAll();
    return true;
  }

  // The exchange's outcome, or "the sign-in stopped" once stopped without one.
  Status Await(const std::shared_ptr<std::optional<Status>>& answer) {
    MutexLock lock(mu);
    while (!(stopped || answer->has_value())) cv.Wait(mu);
    // The answer is looked at before stopped. SignIn calls Answer and stops right after, so a
    // handler that wakes once both have happened must still show the real outcome.
    if (answer->has_value()) return **answer;
    return Fail("signin: the sign-in stopped");
  }

  // The pointer comes from the Delivery, so just the callback whose code was exchanged gets this
  // outcome. Another waiting callback holds its own slot and goes on waiting until Stop.
  void Answer(const std::shared_ptr<std::optional<Status>>& answer, Status st) {
    MutexLock lock(mu);
    *answer = std::move(st);
    cv.NotifyAll();
  }

  void Stop() {
    MutexLock lock(mu);
    stopped = true;
    cv.NotifyAll();
  }
};

// A wrong path or state is answered without touching the slot, so the sign-in goes on waiting for
// the right request.
net::Response Callback(Shared& sh, const net::Request& r) {
  using callbackpage::Outcome;
  if (r.path != "/callback")
    return net::MakeResponse(404, "text/plain; charset=utf-8", "404 page not found\n");
  if (net::QueryParam(r, "state").value_or("") != sh.state || sh.state.empty())
    return callbackpage::Write(Outcome::kForeign, "", "");
  const std::string error = net::QueryParam(r, "error").value_or("");
  if (!error.empty()) {
    const std::string desc = net::QueryParam(r, "error_description").value_or("");
    // The outcome is already known here, so the page doesn't depend on Await or on whether Deliver
    // found the sign-in still running.
    sh.Deliver({"", NewError(fmt::format("signin: {}: {}", error, desc)), nullptr});
    return callbackpage::Write(Outcome::kFailure, error, desc);
  }
  const std::string code = net::QueryParam(r, "code").value_or("");
  if (code.empty()) {
    sh.Deliver({"", NewError("signin: the provider returned no code"), nullptr});
    return callbackpage::Write(Outcome::kFailure, "missing_code", "");
  }
  auto answer = std::make_shared<std::optional<Status>>();
  // A second callback during the exchange gets past Deliver too, since Wait has emptied the slot.
  // Its answer is never filled, so it ends with the stopped sign-in's page.
  Status st = sh.Deliver({code, std::nullopt, answer})
                  ? sh.Await(answer)
                  : Status(Fail("signin: the sign-in stopped"));
  if (!st) {
    std::string_view text = st.error().text();
    // The prefix "signin: " is 8 characters long; the page shows the rest of the message.
    if (text.starts_with("signin: ")) text.remove_prefix(8);
    return callbackpage::Write(Outcome::kFailure, "token_exchange", text);
  }
  return callbackpage::Write(Outcome::kSuccess, "", "");
}

// Waits for a delivery or the context's end.
Result<Delivery> Wait(const Context& ctx, Shared& sh) {
  // Registered before the lock is taken, because the callback locks the same mutex.
  const uint64_t sub = ctx.OnCancel([&sh] {
    MutexLock lock(sh.mu);
    sh.cv.NotifyAll();
  });
  ReleasableMutexLock lock(sh.mu);
  // Cancellation wakes the wait at once; a deadline is seen within 20 ms.
  while (!sh.slot && !ctx.Done()) sh.cv.WaitFor(sh.mu, std::chrono::milliseconds(20));
  std::optional<Delivery> d = std::move(sh.slot);
  // Moving out of an optional leaves it engaged. Without the reset, a Deliver waiting for an empty
  // slot would stay blocked until Stop; the notify after it wakes that Deliver.
  sh.slot.reset();
  sh.cv.NotifyAll();
  // Released before Unsubscribe, so that a cancel callback already running can take the mutex and
  // finish.
  lock.Release();
  ctx.Unsubscribe(sub);
  // Only an empty slot is a failure: a delivery that came in together with the context's end is
  // still used.
  if (!d) return Fail(ctx.Err().error());
  return std::move(*d);
}

// Keys match in any letter case and unknown keys are skipped. A null leaves its field as it was,
// while any other value that isn't a string fails the whole decode. An object with none of the
// three keys gives empty tokens and no error.
Result<Tokens> DecodeTokens(std::string_view body) {
  Result<boost::json::value> v = json::Parse(body);
  if (!v) return Fail(v.error());
  if (!v->is_object())
    return Fail("json: cannot unmarshal " + std::string(v->is_array() ? "array" : "value") +
                " into Go value of type signin.Tokens");
  Tokens t;
  for (const auto& [k, val] : v->as_object()) {
    std::string* into = net::EqualFold(k, "id_token")        ? &t.id_token
                        : net::EqualFold(k, "access_token")  ? &t.access_token
                        : net::EqualFold(k, "refresh_token") ? &t.refresh_token
                                                             : nullptr;
    if (!into || val.is_null()) continue;
    if (!val.is_string())
      return Fail(fmt::format("json: cannot unmarshal {} into field Tokens.{} of type string",
                              val.is_number()  ? "number"
                              : val.is_bool()  ? "bool"
                              : val.is_array() ? "array"
                                               : "object",
                              std::string_view(k)));
    *into = std::string(val.as_string());
  }
  return t;
}

}  // namespace flow_cc

std::string Quoted(std::string_view s) { return Quote(s); }

// 32 bytes are 256 bits, which take 43 characters at 6 bits each. That is also the shortest code
// verifier PKCE allows, so fewer bytes would break SignIn.
std::string random32() { return B64UrlEncode(RandomBytes(32)); }

std::string EncodeForm(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    // Each field adds at least a '=', so out is empty only before the first one.
    if (!out.empty()) out += '&';
    out += flow_cc::QueryEscape(k) + "=" + flow_cc::QueryEscape(v);
  }
  return out;
}

// parse_uri needs a scheme, so bare text fails, as does an empty host. Over http an IPv4 host
// passes when its first byte is 127, whatever the other three are; a name must be exactly
// "localhost", as names aren't resolved here.
bool secureEndpoint(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return false;
  std::string scheme(u->scheme());
  for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      return u->host_ipv4_address().to_bytes()[0] == 127;
    case boost::urls::host_type::ipv6:
      return u->host_ipv6_address().is_loopback();
    case boost::urls::host_type::name:
      return u->encoded_host() == "localhost";
    default:
      return false;
  }
}

Status OpenBrowser(const std::string& url) {
  std::string prog = "xdg-open";
  std::string arg = url;
  // The argument array holds char*, not const char*, hence the two local strings; the null pointer
  // ends the list.
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, so rc is what strerror gets.
  const int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0)
    return Fail(
        fmt::format("signin: can't start xdg-open to open the browser: {}", std::strerror(rc)));
  // Reaped in the background: the opener exits once the browser has the URL.
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt waitpid, so it is tried again; a child that is never waited for would
    // stay a zombie after it exits.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

Result<Endpoints> Flow::discover(const Context& ctx) const {
  // Slashes are cut for the request URL only. The comparison below uses sso.issuer as configured,
  // so a trailing slash that the document's issuer lacks is refused even though the fetch works.
  std::string base = sso.issuer;
  while (base.ends_with('/')) base.pop_back();
  net::ClientRequest req;
  req.path = base + "/.well-known/openid-configuration";
  req.read_at_most = flow_cc::kMaxBody;
  Result<net::Response> resp = flow_cc::Client(*this)->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  Endpoints ep;
  Status st = json::Unmarshal(resp->body, &ep);
  // Runs only when the decode succeeded, so a JSON error isn't replaced; both failures then share
  // the message below.
  if (st && (ep.authorization_endpoint.empty() || ep.token_endpoint.empty()))
    st = Fail("it names no authorization or token endpoint");
  if (!st)
    return Fail(Error::Wrapped(
        fmt::format("signin: {}'s discovery document: {}", sso.issuer, st.error().text()),
        st.error()));
  if (ep.issuer != sso.issuer)
    return Fail(fmt::format("signin: {}'s discovery document names issuer {}", sso.issuer,
                            Quoted(ep.issuer)));
  for (const std::string* e : {&ep.authorization_endpoint, &ep.token_endpoint})
    if (!secureEndpoint(*e))
      return Fail(fmt::format("signin: {}'s endpoint {} isn't HTTPS", sso.issuer, Quoted(*e)));
  return ep;
}

Result<Tokens> Flow::token(const Context& ctx, const std::string& url, const Form& form) const {
  net::ClientRequest req;
  req.method = "POST";
  req.path = url;
  req.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeForm(form);
  req.read_at_most = flow_cc::kMaxBody;
  Result<net::Response> resp = flow_cc::Client(*this)->Do(ctx, req);
  if (!resp) return Fail(resp.error());
  if (resp->status == 200) return flow_cc::DecodeTokens(resp->body);
  struct Refusal {
    std::string error, error_description;
  } r;
  // An answer that isn't a JSON object, or lacks these strings, leaves the fields empty, and the
  // message reads "signin: the provider refused (): ".
  if (auto v = json::Parse(resp->body); v && v->is_object()) {
    const auto& o = v->as_object();
    if (auto* e = o.if_contains("error"); e && e->is_string()) r.error = e->as_string();
    if (auto* d = o.if_contains("error_description"); d && d->is_string())
      r.error_description = d->as_string();
  }
  return Fail(fmt::format("signin: the provider refused ({}): {}", r.error, r.error_description));
}

Result<Tokens> Flow::Refresh(const Context& ctx, std::string_view refresh_token) const {
  const Endpoints ep = KORVEL_TRY(discover(ctx));
  return token(ctx, ep.token_endpoint,
               {{"grant_type", "refresh_token"},
                {"refresh_token", std::string(refresh_token)},
                {"client_id", sso.client_id},
                {"scope", flow_cc::Trim("offline_access " + sso.api_scope)}});
}

Result<Tokens> Flow::SignIn(const Context& ctx, std::string_view nonce) const {
  const Endpoints ep = KORVEL_TRY(discover(ctx));
  auto sh = std::make_shared<flow_cc::Shared>();
  // The verifier stays in this call until the exchange, while the browser's URL carries only its
  // SHA-256. The state must be set before Listen, since Callback reads it without a lock.
  const std::string verifier = random32();
  sh->state = random32();
  Result<std::unique_ptr<Loopback>> lb =
      Loopback::Listen([sh](const net::Request& r) { return flow_cc::Callback(*sh, r); });
  if (!lb) return Fail(lb.error());
  // On every way out: the stop signal first, then the server, which lets a
  // page being written reach the browser.
  struct Stopper {
    flow_cc::Shared& sh;
    Loopback& lb;
    ~Stopper() {
      sh.Stop();
      lb.Stop();
    }
  } stopper{*sh, **lb};

  // Known only once the server listens. The provider compares the value in the token request with
  // the one in the authorization request, so both use this string.
  const std::string redirect = (*lb)->redirect_uri();
  const Digest challenge = Sha256(verifier);
  Form q{{"client_id", sso.client_id},
         {"response_type", "code"},
         {"redirect_uri", redirect},
         {"scope", flow_cc::Trim("openid profile email offline_access " + sso.api_scope)},
         {"state", sh->state},
         {"nonce", std::string(nonce)},
         {"code_challenge", B64UrlEncode(challenge)},
         {"code_challenge_method", "S256"}};
  if (!hint.empty()) q["login_hint"] = hint;
  const std::string url = ep.authorization_endpoint + "?" + EncodeForm(q);
  KORVEL_TRY(open ? open(url) : OpenBrowser(url));

  flow_cc::Delivery d = KORVEL_TRY(flow_cc::Wait(ctx, *sh));
  // Returning here keeps an error's null answer away from the Answer call below, which
  // dereferences it.
  if (d.err) return Fail(*d.err);
  if (d.code.empty()) return Fail("signin: the provider returned no code");
  Result<Tokens> t = token(ctx, ep.token_endpoint,
                           {{"grant_type", "authorization_code"},
                            {"code", d.code},
                            {"redirect_uri", redirect},
                            {"client_id", sso.client_id},
                            {"code_verifier", verifier}});
  // Must come before the return: the stopper runs next, and a callback still without an answer
  // would show a stopped sign-in even after a good exchange.
  sh->Answer(d.answer, t ? Ok() : Status(Fail(t.error())));
  return t;
}

}  // namespace korvel::signin
