/*
 * Runs a loopback identity provider with a whole sign-in flow, and a scripted browser that walks
 * through it. Authorize checks the request and stores a one-time code; Token trades that code, or
 * a refresh token, for tokens that Tokens signs with token_key_. Serve waits out the common delay
 * and then routes each request by path, with knobs_ and the setters bending single answers. mu_
 * guards the provider's settings, codes and refresh tokens. ScriptedBrowser opens the
 * authorization URL on a thread of its own and follows the redirect to the application's callback.
 */
#include "auth/testing/idp.h"

#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/random.h"
#include "base/sha256.h"
#include "net/client.h"

namespace korvel::auth::testing {
namespace {

std::string B64(const std::string& s) { return B64UrlEncode(s); }
std::string B64(std::span<const uint8_t> b) { return B64UrlEncode(b); }

// Percent-encodes all bytes but the unreserved ones of URLs: "a b/c" becomes "a%20b%2Fc".
std::string Escape(std::string_view v) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters: a byte such as 0xC3 must index kHex with 12 and 3, and a negative
  // value would be invalid for isalnum too.
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Reads query strings and form bodies alike. A missing parameter looks the same as an empty one.
std::string Param(std::string_view q, std::string_view name) {
  return net::QueryParam(q, name).value_or("");
}

// The location is sent as it stands, so callers escape the values they put in it.
net::Response Redirect(std::string location) {
  net::Response r = net::MakeResponse(302, "text/plain", "");
  r.headers.Set("Location", location);
  return r;
}

net::Response Refuse(std::string_view error, std::string_view desc) {
  boost::json::object o{{"error", error}, {"error_description", desc}};
  return net::MakeResponse(400, "application/json", boost::json::serialize(o));
}

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "test idp: %s\n", why.c_str());
  std::abort();
}

}  // namespace

// A name other than RS256 and ES256 gets an Ed25519 key, while the token header and JWK carry the
// name as given. rsa_bits matters for RS256 alone.
TestKey::TestKey(std::string alg, std::string kid, int rsa_bits)
    : alg_(std::move(alg)), kid_(std::move(kid)) {
  Result<crypto::PrivateKey> key =
      alg_ == "RS256" ? crypto::PrivateKey::GenerateRSA(rsa_bits)
                      : crypto::PrivateKey::Generate(alg_ == "ES256" ? crypto::KeyType::kP256
                                                                     : crypto::KeyType::kEd25519);
  if (!key) Die(key.error().text());
  key_ = std::move(*key);
}

std::string TestKey::SignatureOf(std::string_view msg) const {
  // JWS carries ECDSA signatures as r||s, not DER.
  Result<Bytes> sig = alg_ == "RS256"   ? key_.SignRS256(AsBytes(msg))
                      : alg_ == "ES256" ? key_.SignES256Raw(AsBytes(msg))
                                        : key_.SignEd25519(AsBytes(msg));
  if (!sig) Die(sig.error().text());
  return std::string(AsText(*sig));
}

// The header is not checked against the key, so a test can sign a token whose header names another
// algorithm or key.
std::string TestKey::SignRaw(std::string_view header_json, std::string_view claims_json) const {
  const std::string input = B64(std::string(header_json)) + "." + B64(std::string(claims_json));
  return input + "." + B64(SignatureOf(input));
}

std::string TestKey::Sign(std::string_view claims_json, bool with_kid) const {
  std::string header = "{\"alg\":\"" + alg_ + "\"";
  if (with_kid) header += ",\"kid\":\"" + kid_ + "\"";
  header += ",\"typ\":\"JWT\"}";
  return SignRaw(header, claims_json);
}

std::string TestKey::Jwk() const {
  std::string common = "\"kid\":\"" + kid_ + "\",\"use\":\"sig\",\"alg\":\"" + alg_ + "\"";
  const crypto::PublicKey pub = key_.Public();
  if (alg_ == "RS256") {
    const crypto::RSANumbers rsa = *pub.RSA();
    return "{\"kty\":\"RSA\"," + common + ",\"n\":\"" + B64(rsa.n) + "\",\"e\":\"" + B64(rsa.e) +
           "\"}";
  }
  const Bytes raw = pub.Raw();
  if (alg_ == "ES256") {
    // The raw point is a prefix byte, then x and y of 32 bytes each. Slicing at fixed offsets
    // keeps leading zeros, which a JWK needs.
    const std::span<const uint8_t> point(raw);
    return "{\"kty\":\"EC\",\"crv\":\"P-256\"," + common + ",\"x\":\"" + B64(point.subspan(1, 32)) +
           "\",\"y\":\"" + B64(point.subspan(33, 32)) + "\"}";
  }
  return "{\"kty\":\"OKP\",\"crv\":\"Ed25519\"," + common + ",\"x\":\"" + B64(raw) + "\"}";
}

namespace {
// The ports this executable's providers have listened on. A provider's
// issuer is its address, and the tests of one executable share a database
// that keeps the identities linked to earlier providers: a provider on a
// port an earlier one had would find its subjects already linked.
struct UsedPorts {
  Mutex mu;
  std::set<uint16_t> ports GUARDED_BY(mu);
};
// One set for the whole process, created at first use, so providers made by different tests see
// each other's ports.
UsedPorts& usedPorts() {
  static UsedPorts u;
  return u;
}
}  // namespace

// Listens on ports the system picks until one is new to this process. If 40001 was used before,
// that server is parked in taken with its port still bound, so the next attempt must get another
// number. The parked servers go away when the constructor ends.
TestIdp::TestIdp() {
  net::ServerOptions opts;
  opts.worker_threads = 4;
  opts.io_threads = 1;
  // A server on a port an earlier provider had stays open until another
  // one is found, so the system hands out a new port.
  std::vector<std::unique_ptr<net::HttpServer>> taken;
  for (;;) {
    server_ = std::make_unique<net::HttpServer>(
        opts, net::Handler([this](const net::Request& r) { return Serve(r); }));
    auto port = server_->ListenTcp("127.0.0.1:0");
    if (!port) Die(port.error().text());
    UsedPorts& used = usedPorts();
    // Held over the insert, so two providers built at once can't both count a port as new.
    MutexLock lock(used.mu);
    if (used.ports.insert(*port).second) {
      base_ = "http://127.0.0.1:" + std::to_string(*port);
      break;
    }
    taken.push_back(std::move(server_));
  }
  // Signs the tokens of the sign-in flow. Publish doesn't add it to the key set, so a test that
  // wants those tokens to verify must publish it as well.
  token_key_ = std::make_unique<TestKey>("ES256", "idp-token-key");
}

// Replaces the whole set: a knob left at its default in k is reset.
void TestIdp::SetSignIn(SignInKnobs k) {
  std::lock_guard lock(mu_);
  knobs_ = std::move(k);
}
std::string TestIdp::issuer() const {
  std::lock_guard lock(mu_);
  return discovery_issuer_.empty() ? base_ : discovery_issuer_;
}
// Recorded before the request is checked, so the form of a refused request shows too.
std::string TestIdp::last_token_form() const {
  std::lock_guard lock(mu_);
  return last_token_form_;
}
// Admin consent requests are stored here as well, so this is the latest of either kind.
std::string TestIdp::last_authorize_query() const {
  std::lock_guard lock(mu_);
  return last_authorize_query_;
}

std::string TestIdp::Tokens(const std::string& client_id, const std::string& nonce,
                            const std::string& scope, bool with_refresh) {
  // mu_ is held.
  const int64_t now = int64_t(std::time(nullptr));
  // Follows the discovery override, so the tokens and the discovery document name the same issuer.
  const std::string iss = discovery_issuer_.empty() ? base_ : discovery_issuer_;
  // A refresh passes an empty nonce, and the claim is then present as an empty string.
  boost::json::object id{{"iss", iss},
                         {"aud", client_id},
                         {"sub", "person-1"},
                         {"nonce", nonce},
                         {"iat", now},
                         {"exp", now + 3600},
                         {"groups", boost::json::array{"group-a"}}};
  boost::json::object access{{"iss", iss},
                             {"aud", client_id},
                             {"ver", "2.0"},
                             {"iat", now},
                             {"exp", now + 3600},
                             {"scp", scope},
                             {"groups", boost::json::array{"group-a"}}};
  // Runs before signing, so claims changed here still carry a valid signature. mu_ is held
  // meanwhile, so the hook should not call the provider's locking methods, such as issuer().
  if (knobs_.shape) knobs_.shape(id, access);
  boost::json::object answer{{"token_type", "Bearer"},
                             {"id_token", token_key_->Sign(boost::json::serialize(id))},
                             {"access_token", token_key_->Sign(boost::json::serialize(access))}};
  // Replaces the finished token, so the text need not be a JWT at all; the access token is
  // unaffected.
  if (!knobs_.id_token_text.empty()) answer["id_token"] = knobs_.id_token_text;
  if (with_refresh && !knobs_.no_refresh_token) {
    const std::string rt = "rt-" + HexEncode(RandomBytes(12));
    // Bound to the client, and Token refuses it for another one.
    refresh_[rt] = client_id;
    answer["refresh_token"] = rt;
  }
  return boost::json::serialize(answer);
}

net::Response TestIdp::Authorize(const net::Request& r) {
  std::lock_guard lock(mu_);
  last_authorize_query_ = r.query;
  const std::string redirect = Param(r.query, "redirect_uri");
  // Requires the code flow with an S256 challenge. These errors are answered directly, as there
  // may be no redirect to send them to.
  if (Param(r.query, "response_type") != "code" ||
      Param(r.query, "code_challenge_method") != "S256" ||
      Param(r.query, "code_challenge").empty() || redirect.empty())
    return net::MakeResponse(400, "text/plain", "bad authorization request");
  const std::string state = Escape(Param(r.query, "state"));
  // Sends the browser back with an error and stores no code.
  if (!knobs_.authorize_error.empty())
    return Redirect(redirect + "?error=" + Escape(knobs_.authorize_error) + "&error_description=" +
                    Escape(knobs_.authorize_error_description) + "&state=" + state);
  const std::string code = "code-" + HexEncode(RandomBytes(12));
  // Keeps what the code exchange compares or copies into tokens. The code itself is 12 random
  // bytes in hex, so it needs no escaping.
  codes_[code] = Grant{Param(r.query, "code_challenge"), Param(r.query, "nonce"),
                       Param(r.query, "client_id"), redirect, Param(r.query, "scope")};
  return Redirect(redirect + "?code=" + code + "&state=" + state);
}

// Counts the request, records its form, waits, then decides. The delay is read under one lock and
// the answer made under a second, so other requests go on during the wait, and a token_error set
// meanwhile still applies.
net::Response TestIdp::Token(const net::Request& r) {
  ++token_requests_;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    last_token_form_ = r.body;
    delay = knobs_.token_delay;
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !r.ctx.Done())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Held from lookup to answer, so of two requests with the same code one finds it and the other
  // is refused.
  std::lock_guard lock(mu_);
  if (!knobs_.token_error.empty())
    return Refuse(knobs_.token_error, knobs_.token_error_description);
  const std::string grant = Param(r.body, "grant_type");
  const std::string client = Param(r.body, "client_id");
  if (grant == "authorization_code") {
    auto it = codes_.find(Param(r.body, "code"));
    if (it == codes_.end()) return Refuse("invalid_grant", "the code is unknown or used");
    // A copy, because the erase below invalidates the iterator. Erasing comes before the checks,
    // so an exchange that fails on redirect, client or PKCE uses up the code too.
    const Grant g = it->second;
    codes_.erase(it);  // a code is good once
    if (g.redirect_uri != Param(r.body, "redirect_uri") || g.client_id != client)
      return Refuse("invalid_grant", "the redirect or client differs from the request's");
    // PKCE S256: the base64url SHA-256 of the verifier must equal the challenge stored by
    // Authorize.
    if (B64UrlEncode(Sha256(Param(r.body, "code_verifier"))) != g.challenge)
      return Refuse("invalid_grant", "PKCE verification failed");
    return net::MakeResponse(200, "application/json", Tokens(client, g.nonce, g.scope, true));
  }
  if (grant == "refresh_token") {
    auto it = refresh_.find(Param(r.body, "refresh_token"));
    if (it == refresh_.end() || it->second != client)
      return Refuse("invalid_grant", "the refresh token is unknown");
    // With rotation the old token ends here and Tokens issues a new one unless no_refresh_token is
    // set. Without it the old token stays good and the answer carries none.
    if (knobs_.rotate_refresh) refresh_.erase(it);
    return net::MakeResponse(200, "application/json",
                             Tokens(client, "", Param(r.body, "scope"), knobs_.rotate_refresh));
  }
  return Refuse("unsupported_grant_type", "grant " + grant);
}

net::Response TestIdp::AdminConsent(const net::Request& r, std::string_view tenant) {
  std::lock_guard lock(mu_);
  last_authorize_query_ = r.query;
  const std::string redirect = Param(r.query, "redirect_uri");
  if (redirect.empty() || Param(r.query, "client_id").empty())
    return net::MakeResponse(400, "text/plain", "bad consent request");
  // A scripted answer goes in unescaped, as raw query text, so it can replace the parameters with
  // an error.
  const std::string answer = knobs_.consent_answer.empty()
                                 ? "admin_consent=True&tenant=" + Escape(tenant)
                                 : knobs_.consent_answer;
  return Redirect(redirect + "?" + answer + "&state=" + Escape(Param(r.query, "state")));
}

// The threads use this object, and destroying a std::thread that is still joinable would end the
// process.
ScriptedBrowser::~ScriptedBrowser() { Wait(); }

// The returned function holds this, so it must not be called after the browser is gone. It returns
// at once and reports success before the page is fetched.
std::function<Status(const std::string&)> ScriptedBrowser::Opener() {
  return [this](const std::string& url) -> Status {
    std::lock_guard lock(mu_);
    opened_ = url;
    threads_.emplace_back([this, url] { Run(url); });
    return Ok();
  };
}

// Joins with mu_ free, since running threads need it to record visits. It loops because Run may
// add a thread while being joined: the next round joins that one, and an empty list ends the wait.
void ScriptedBrowser::Wait() {
  for (;;) {
    std::vector<std::thread> ts;
    {
      std::lock_guard lock(mu_);
      ts.swap(threads_);
    }
    if (ts.empty()) return;
    for (auto& t : ts) t.join();
  }
}

std::vector<ScriptedBrowser::Visit> ScriptedBrowser::visits() const {
  std::lock_guard lock(mu_);
  return visits_;
}

std::string ScriptedBrowser::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

// A failed request is not reported: the visit keeps its URL, with the other fields at their
// defaults.
ScriptedBrowser::Visit ScriptedBrowser::Get(const std::string& url) const {
  net::ClientOptions opts;
  opts.timeout = std::chrono::seconds(30);
  net::HttpClient client(opts);
  net::ClientRequest req;
  req.path = url;
  Visit v;
  v.url = url;
  if (auto resp = client.Do(Context::Background(), req)) {
    v.status = resp->status;
    v.body = std::move(resp->body);
    v.headers = std::move(resp->headers);
  }
  return v;
}

// The first request goes to the provider and is not recorded; visits_ holds the callback visits.
// Without a redirect, or with stall set, the callback is never visited.
void ScriptedBrowser::Run(std::string url) {
  const Visit first = Get(url);
  const std::string location = first.headers.Get("Location");
  if (first.status != 302 || location.empty() || script_.stall) return;
  auto record = [this](Visit v) {
    std::lock_guard lock(mu_);
    visits_.push_back(std::move(v));
  };
  if (script_.foreign_first) {
    // Cuts the URL at "state=" and puts in another value: "?code=c&state=abc" becomes
    // "?code=c&state=someone-else". Nothing else is lost, because the provider's redirects put
    // state last.
    std::string other = location;
    const size_t at = other.find("state=");
    if (at != std::string::npos) other = other.substr(0, at) + "state=someone-else";
    record(Get(other));
  }
  if (script_.again_after) {
    std::lock_guard lock(mu_);
    // The thread takes copies of location and record, since Run may return first. The delay runs
    // from before the real visit below, not from its end.
    threads_.emplace_back([this, location, d = *script_.again_after, record] {
      std::this_thread::sleep_for(d);
      record(Get(location));
    });
  }
  record(Get(location));
}

// The handler captures this, so serving ends before the members are destroyed.
TestIdp::~TestIdp() { server_->Close(); }

void TestIdp::Publish(const std::vector<const TestKey*>& keys) {
  std::string body = "{\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) body += (i ? "," : "") + keys[i]->Jwk();
  PublishRaw(body + "]}");
}

// The text is served as given, so it may be malformed on purpose.
void TestIdp::PublishRaw(std::string body) {
  std::lock_guard lock(mu_);
  jwks_body_ = std::move(body);
}
void TestIdp::SetDiscoveryIssuer(std::string iss) {
  std::lock_guard lock(mu_);
  discovery_issuer_ = std::move(iss);
}
void TestIdp::SetJwksUri(std::string uri) {
  std::lock_guard lock(mu_);
  jwks_uri_ = std::move(uri);
}
void TestIdp::SetStatus(int status) {
  std::lock_guard lock(mu_);
  status_ = status;
}
void TestIdp::SetDelay(std::chrono::milliseconds d) {
  std::lock_guard lock(mu_);
  delay_ = d;
}

net::Response TestIdp::Serve(const net::Request& r) {
  std::string body, iss, uri;
  int status;
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(mu_);
    body = jwks_body_;
    iss = discovery_issuer_.empty() ? base_ : discovery_issuer_;
    uri = jwks_uri_.empty() ? base_ + "/jwks" : jwks_uri_;
    status = status_;
    delay = delay_;
  }
  // Applies to all paths, the sign-in ones included; for /token the knob's own delay comes on top.
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !r.ctx.Done())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The sign-in routes return before status is used, so SetStatus affects the discovery and key
  // documents alone.
  if (r.path == "/authorize") return Authorize(r);
  if (r.path == "/token") return Token(r);
  if (r.path.ends_with("/adminconsent")) {
    std::string_view tenant(r.path);
    // Drops the leading slash and keeps the first segment: "/t1/adminconsent" gives the tenant
    // "t1".
    tenant.remove_prefix(1);
    return AdminConsent(r, tenant.substr(0, tenant.find('/')));
  }
  // Any issuer path of this server: an issuer may be base() + "/<tenant>/v2.0".
  if (r.path.ends_with("/.well-known/openid-configuration")) {
    ++discovery_fetches_;
    std::string authz, token;
    {
      // The endpoints are read after the delay, while issuer and key address were copied before
      // it.
      std::lock_guard lock(mu_);
      authz = knobs_.authorization_endpoint.empty() ? base_ + "/authorize"
                                                    : knobs_.authorization_endpoint;
      token = knobs_.token_endpoint.empty() ? base_ + "/token" : knobs_.token_endpoint;
    }
    body = "{\"issuer\":\"" + iss + "\",\"jwks_uri\":\"" + uri +
           "\",\"authorization_endpoint\":\"" + authz + "\",\"token_endpoint\":\"" + token +
           "\",\"response_types_supported\":[\"id_token\",\"code\"]}";
  } else if (r.path == "/jwks") {
    ++jwks_fetches_;
  } else {
    return net::MakeResponse(404, "text/plain", "not found");
  }
  return net::MakeResponse(status, "application/json", std::move(body));
}

}  // namespace korvel::auth::testing
