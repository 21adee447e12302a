#include "auth/testing/idp.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"

namespace korvel::auth::testing {
namespace {

std::string B64(const std::string& s) { return B64UrlEncode(s); }
std::string B64(std::span<const uint8_t> b) { return B64UrlEncode(b); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "test idp: %s\n", why.c_str());
  std::abort();
}

}  // namespace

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
    const std::span<const uint8_t> point(raw);
    return "{\"kty\":\"EC\",\"crv\":\"P-256\"," + common + ",\"x\":\"" + B64(point.subspan(1, 32)) +
           "\",\"y\":\"" + B64(point.subspan(33, 32)) + "\"}";
  }
  return "{\"kty\":\"OKP\",\"crv\":\"Ed25519\"," + common + ",\"x\":\"" + B64(raw) + "\"}";
}

TestIdp::TestIdp() {
  net::ServerOptions opts;
  opts.worker_threads = 4;
  opts.io_threads = 1;
  server_ = std::make_unique<net::HttpServer>(
      opts, net::Handler([this](const net::Request& r) { return Serve(r); }));
  auto port = server_->ListenTcp("127.0.0.1:0");
  if (!port) Die(port.error().text());
  base_ = "http://127.0.0.1:" + std::to_string(*port);
}

TestIdp::~TestIdp() { server_->Close(); }

void TestIdp::Publish(const std::vector<const TestKey*>& keys) {
  std::string body = "{\"keys\":[";
  for (size_t i = 0; i < keys.size(); ++i) body += (i ? "," : "") + keys[i]->Jwk();
  PublishRaw(body + "]}");
}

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
  const auto until = std::chrono::steady_clock::now() + delay;
  while (std::chrono::steady_clock::now() < until && !r.ctx.Done())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Any issuer path of this server: an issuer may be base() + "/<tenant>/v2.0".
  if (r.path.ends_with("/.well-known/openid-configuration")) {
    ++discovery_fetches_;
    body = "{\"issuer\":\"" + iss + "\",\"jwks_uri\":\"" + uri +
           "\",\"response_types_supported\":[\"id_token\"]}";
  } else if (r.path == "/jwks") {
    ++jwks_fetches_;
  } else {
    return net::MakeResponse(404, "text/plain", "not found");
  }
  return net::MakeResponse(status, "application/json", std::move(body));
}

}  // namespace korvel::auth::testing
