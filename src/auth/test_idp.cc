/*
 * Answers as an OpenID Connect provider on a loopback port, and makes the keys and tokens that go
 * with it. A test signs claims with a TestKey and publishes that key's JWK through TestIdp, where
 * a verifier can fetch it. The setters store body, overrides, status and delay under mu_; Serve
 * copies them under the same lock and answers from the copies. Failed key generation or listening
 * aborts the process instead of returning an error.
 */
#include "auth/test_idp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/encoding.h"

namespace korvel::auth::testing {
namespace {

std::string B64(const std::string& s) { return B64UrlEncode(s); }

[[noreturn]] void Die(const std::string& why) {
  std::fprintf(stderr, "test idp: %s\n", why.c_str());
  std::abort();
}

// Big-endian bytes of a number. With pad 0 the length is the number's own, as a JWK wants for n
// and e. With pad 32 a P-256 coordinate that fits in 31 bytes keeps its leading zero, because a
// JWK needs x and y at full width.
std::string BnParam(EVP_PKEY* k, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &bn)) Die("no key parameter");
  std::string out(pad ? size_t(pad) : size_t(BN_num_bytes(bn)), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size()));
  BN_free(bn);
  return out;
}

}  // namespace

TestKey::TestKey(std::string alg, std::string kid, int rsa_bits)
    : alg_(std::move(alg)), kid_(std::move(kid)) {
  if (alg_ == "RS256")
    pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(rsa_bits));
  else if (alg_ == "ES256")
    pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  else
    pkey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!pkey_) Die("keygen failed");
}

TestKey::~TestKey() { EVP_PKEY_free(pkey_); }

std::string TestKey::SignatureOf(std::string_view msg) const {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing and OpenSSL takes a null digest for it; the other algorithms sign
  // over SHA-256.
  const EVP_MD* md = alg_ == "EdDSA" ? nullptr : EVP_sha256();
  size_t len = 0;
  EVP_DigestSignInit(ctx, nullptr, md, nullptr, pkey_);
  // This call yields an upper bound for the length. A DER ECDSA signature may be shorter, so the
  // second call sets len again and the string is cut to it.
  EVP_DigestSign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(msg.data()),
                 msg.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(msg.data()), msg.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  if (alg_ != "ES256") return sig;
  // JWS carries ECDSA signatures as r||s, not DER.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  std::string raw(64, '\0');
  // Each half is padded to 32 bytes, so that s starts at offset 32 even when r fits in 31 bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
  ECDSA_SIG_free(es);
  return raw;
}

// Takes the header as given, even one that disagrees with the key. The signature covers the
// encoded text, not the JSON.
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
  if (alg_ == "RS256")
    return "{\"kty\":\"RSA\"," + common + ",\"n\":\"" + B64(BnParam(pkey_, OSSL_PKEY_PARAM_RSA_N)) +
           "\",\"e\":\"" + B64(BnParam(pkey_, OSSL_PKEY_PARAM_RSA_E)) + "\"}";
  if (alg_ == "ES256")
    return "{\"kty\":\"EC\",\"crv\":\"P-256\"," + common + ",\"x\":\"" +
           B64(BnParam(pkey_, OSSL_PKEY_PARAM_EC_PUB_X, 32)) + "\",\"y\":\"" +
           B64(BnParam(pkey_, OSSL_PKEY_PARAM_EC_PUB_Y, 32)) + "\"}";
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(pkey_, reinterpret_cast<unsigned char*>(raw.data()), &len);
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

// The handler holds this, so the server is closed before the members it reads are destroyed.
TestIdp::~TestIdp() { server_->Close(); }

// The keys are read during the call and not kept. An empty list publishes {"keys":[]}.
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
    // Copies are taken before the delay, so a setter called while a request waits shows from the
    // next request on.
    std::lock_guard lock(mu_);
    body = jwks_body_;
    iss = discovery_issuer_.empty() ? base_ : discovery_issuer_;
    uri = jwks_uri_.empty() ? base_ + "/jwks" : jwks_uri_;
    status = status_;
    delay = delay_;
  }
  const auto until = std::chrono::steady_clock::now() + delay;
  // mu_ is free while waiting, so setters and other requests go on. Short sleeps let a request
  // whose context is done stop waiting early.
  while (std::chrono::steady_clock::now() < until && !r.ctx.Done())
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (r.path == "/.well-known/openid-configuration") {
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
