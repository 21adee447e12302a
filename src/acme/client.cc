/*
 * Sends signed requests to an ACME server and turns its refusals into errors. Register clears the
 * account URL and goes through post, which hands each try to postOnce; that draws a nonce, signs
 * and sends. The nonce comes from a shared pool that answers refill, or from the server when the
 * pool is empty, which needs the directory first. The directory is fetched once and then kept.
 */
#include "acme/client.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "base/mutex.h"
#include "net/client.h"

namespace korvel::acme {

namespace {

// Applies to each HTTP exchange, not to a whole post: a first try that must fetch the directory
// and a nonce before it sends has three such limits in a row.
constexpr auto kCallLimit = std::chrono::seconds(30);

net::ClientRequest request(const Client& c, std::string method, std::string url) {
  net::ClientRequest req{.method = std::move(method), .path = std::move(url)};
  if (!c.UserAgent.empty()) req.headers.Set("User-Agent", c.UserAgent);
  return req;
}

}  // namespace

std::string JWK(const crypto::PublicKey& pub) {
  // Needs the 65-byte uncompressed point: X is bytes 1 to 32, Y bytes 33 to 64.
  Bytes raw = pub.Raw();  // 0x04 || X || Y
  std::span<const uint8_t> p(raw);
  return fmt::format(R"({{"crv":"P-256","kty":"EC","x":"{}","y":"{}"}})",
                     B64UrlEncode(p.subspan(1, 32)), B64UrlEncode(p.subspan(33, 32)));
}

Error problemError(const net::Response& resp) {
  Problem p;
  // Without a type the error carries no Problem, so post finds none and doesn't retry.
  if (!json::Unmarshal(resp.body, &p) || p.type.empty())
    return Error::New(fmt::format("acme: HTTP {}: {}", resp.status, resp.body.substr(0, 200)));
  if (p.status == 0) p.status = resp.status;
  std::string text = fmt::format("acme: {}: {}", p.type, p.detail);
  return Error::Typed(std::move(text), std::move(p));
}

const net::HttpClient& Client::http() {
  if (HTTP) return *HTTP;
  if (!own_) own_ = std::make_shared<net::HttpClient>(net::ClientOptions{.timeout = kCallLimit});
  return *own_;
}

void Client::addNonce(std::string n) {
  MutexLock lock(mu_);
  nonces_.push_back(std::move(n));
}

Result<Directory> Client::directory(const Context& ctx) {
  if (dir_) return *dir_;
  Context bounded = ctx.WithTimeout(kCallLimit);
  net::Response resp = KORVEL_TRY(http().Do(bounded, request(*this, "GET", DirectoryURL)));
  if (resp.status != 200)
    return Fail(fmt::format("acme: GET {}: HTTP {}", DirectoryURL, resp.status));
  Directory d;
  KORVEL_TRY(json::Unmarshal(resp.body, &d));
  if (d.newNonce.empty() || d.newAccount.empty())
    return Fail(fmt::format("acme: {} isn't an ACME directory", DirectoryURL));
  // Kept only once it has passed the checks, so after a failure the next call fetches again.
  dir_ = d;
  return d;
}

Result<std::string> Client::nonce(const Context& ctx) {
  {
    // The lock covers the pool alone and is released before the network calls below.
    MutexLock lock(mu_);
    if (!nonces_.empty()) {
      // The newest nonce goes first, and leaves the pool because a server accepts each just once.
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
  }
  Directory d = KORVEL_TRY(directory(ctx));
  Context bounded = ctx.WithTimeout(kCallLimit);
  net::Response resp = KORVEL_TRY(http().Do(bounded, request(*this, "GET", d.newNonce)));
  std::string n = resp.headers.Get("Replay-Nonce");
  if (n.empty())
    return Fail(fmt::format("acme: {} gave no Replay-Nonce (HTTP {})", d.newNonce, resp.status));
  return n;
}

Result<net::Response> Client::postOnce(const Context& ctx, const std::string& url,
                                       const std::optional<std::string>& payload) {
  const std::string n = KORVEL_TRY(nonce(ctx));
  boost::json::object prot;
  prot["alg"] = "ES256";
  // The server can look up a key by account URL only once the account exists; until then the
  // request must carry the key itself.
  if (KID.empty())
    prot["jwk"] = boost::json::parse(JWK(Key.Public()));
  else
    prot["kid"] = KID;
  prot["nonce"] = n;
  prot["url"] = url;
  const std::string p64 = B64UrlEncode(boost::json::serialize(prot));
  // For POST-as-GET the payload is empty, so the signed text is the protected header followed by a
  // bare dot.
  const std::string b64 = payload ? B64UrlEncode(*payload) : "";
  Bytes sig = KORVEL_TRY(Key.SignES256Raw(AsBytes(p64 + "." + b64)));
  boost::json::object body{{"protected", p64}, {"payload", b64}, {"signature", B64UrlEncode(sig)}};
  net::ClientRequest req = request(*this, "POST", url);
  req.body = boost::json::serialize(body);
  req.headers.Set("Content-Type", "application/jose+json");
  Context bounded = ctx.WithTimeout(kCallLimit);
  net::Response resp = KORVEL_TRY(http().Do(bounded, req));
  // Refusals give their nonce too, which is what the retry in post draws on.
  if (std::string next = resp.headers.Get("Replay-Nonce"); !next.empty()) addNonce(next);
  return resp;
}

Result<net::Response> Client::post(const Context& ctx, const std::string& url,
                                   const std::optional<std::string>& payload) {
  net::Response resp = KORVEL_TRY(postOnce(ctx, url, payload));
  if (resp.status >= 400) {
    Error e = problemError(resp);
    const Problem* p = As<Problem>(e);
    if (!p || p->type != kBadNonce) return Fail(e);
    // One more try, with the nonce the refusal carried.
    resp = KORVEL_TRY(postOnce(ctx, url, payload));
    if (resp.status >= 400) return Fail(problemError(resp));
  }
  return resp;
}

Result<std::string> Client::Register(const Context& ctx) {
  Directory d = KORVEL_TRY(directory(ctx));
  // With KID empty, postOnce sends the key itself, as a new-account request requires.
  KID.clear();
  net::Response resp = KORVEL_TRY(post(ctx, d.newAccount, R"({"termsOfServiceAgreed":true})"));
  // 201 means the account was created, 200 that the key already had one; both name it in Location.
  if (resp.status != 200 && resp.status != 201)
    return Fail(fmt::format("acme: new account: HTTP {}", resp.status));
  std::string loc = resp.headers.Get("Location");
  if (loc.empty()) return Fail("acme: new account: no Location");
  KID = loc;
  return loc;
}

}  // namespace korvel::acme
