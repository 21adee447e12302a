// Envelope verification next to the bare OpenSSL check of the same signature
// (the overhead of the envelope layer: decoding, key id, signed input), and
// the strict JSON check over request- and document-sized bodies.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/random.h"
#include "protocol/envelope.h"
#include "protocol/keys.h"
#include "protocol/strict_json.h"
#include "protocol/testing/signers.h"

namespace korvel::protocol {
namespace {

// A check-in sized request body.
std::string RequestBody() {
  std::string body =
      "{\"op\":\"checkin\",\"pv\":1,\"aud\":\"ctl_01J\",\"org\":\"org_01J\",\"ts\":1760000000000,"
      "\"nonce\":\"AAAAAAAAAAAAAAAAAAAAAA\",\"ctr\":1760000000000000,\"dev\":\"dev_01J\",\"have\":"
      "{";
  for (const char* k : {"cert", "config", "names", "nft"})
    body += std::string("\"") + k + "\":\"" + std::string(64, 'a') + "\",";
  body +=
      "\"trust\":4},\"health\":{\"tunnel_up\":true,\"service_running\":true,\"lighthouse_ok\":true}"
      "}";
  return body;
}

struct Fixture {
  std::shared_ptr<Signer> signer;
  Envelope env;
  Bytes input;  // the signed input
  Bytes sig;    // the raw signature
};

Fixture Make(bool es256) {
  Fixture f;
  if (es256) {
    f.signer = std::make_unique<testing::Es256Signer>();
  } else {
    f.signer = testing::RandomEd25519();
  }
  std::string body = RequestBody();
  f.env = *Seal(*f.signer, "dev-req", body, false);
  f.input = SigningInput("dev-req", AsBytes(body));
  f.sig = *B64UrlDecode(f.env.s);
  return f;
}

// Runs of signatures by one key: the common case of a controller's answers
// and documents, or one device's requests.
void BM_Verify(benchmark::State& st, bool es256) {
  Fixture f = Make(es256);
  PublicKey pub = f.signer->Public();
  for (auto _ : st) {
    Result<Bytes> body = f.env.Verify(pub);
    if (!body) st.SkipWithError("verify failed");
    benchmark::DoNotOptimize(body);
  }
}

// Every signature by another key than the one before, as a server verifying
// requests of many devices sees them: each key is imported afresh.
void BM_VerifyFreshKey(benchmark::State& st, bool es256) {
  Fixture a = Make(es256), b = Make(es256);
  PublicKey pa = a.signer->Public(), pb = b.signer->Public();
  bool flip = false;
  for (auto _ : st) {
    Result<Bytes> body = flip ? a.env.Verify(pa) : b.env.Verify(pb);
    flip = !flip;
    if (!body) st.SkipWithError("verify failed");
    benchmark::DoNotOptimize(body);
  }
}

EVP_PKEY* ImportKey(const PublicKey& pub) {
  if (pub.Alg == "ed25519")
    return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.Raw.data(), pub.Raw.size());
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY_fromdata_init(pctx);
  char group[] = "prime256v1";
  Bytes raw = pub.Raw;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, raw.data(), raw.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_fromdata(pctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(pctx);
  return key;
}

// The wire signature in the form OpenSSL verifies (DER for ECDSA).
Bytes OpenSSLSig(bool es256, const Bytes& sig) {
  if (!es256) return sig;
  ECDSA_SIG* s = ECDSA_SIG_new();
  ECDSA_SIG_set0(s, BN_bin2bn(sig.data(), 32, nullptr), BN_bin2bn(sig.data() + 32, 32, nullptr));
  Bytes der(size_t(i2d_ECDSA_SIG(s, nullptr)));
  uint8_t* p = der.data();
  i2d_ECDSA_SIG(s, &p);
  ECDSA_SIG_free(s);
  return der;
}

bool DigestVerify(EVP_PKEY* key, bool es256, const Bytes& sig, const Bytes& input) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestVerifyInit(ctx, nullptr, es256 ? EVP_sha256() : nullptr, nullptr, key);
  int ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), input.data(), input.size());
  EVP_MD_CTX_free(ctx);
  return ok == 1;
}

// The OpenSSL work any verifier of a raw wire key must do: import the key,
// bring the signature into OpenSSL's form, verify.
void BM_Bare(benchmark::State& st, bool es256) {
  Fixture f = Make(es256);
  PublicKey pub = f.signer->Public();
  for (auto _ : st) {
    EVP_PKEY* key = ImportKey(pub);
    bool ok = DigestVerify(key, es256, OpenSSLSig(es256, f.sig), f.input);
    EVP_PKEY_free(key);
    if (!ok) st.SkipWithError("bare verify failed");
  }
}

// The same with the key imported and the signature converted once, outside
// the loop.
void BM_BarePreparedKey(benchmark::State& st, bool es256) {
  Fixture f = Make(es256);
  EVP_PKEY* key = ImportKey(f.signer->Public());
  Bytes sig = OpenSSLSig(es256, f.sig);
  for (auto _ : st)
    if (!DigestVerify(key, es256, sig, f.input)) st.SkipWithError("bare verify failed");
  EVP_PKEY_free(key);
}

BENCHMARK_CAPTURE(BM_Verify, ed25519, false);
BENCHMARK_CAPTURE(BM_BarePreparedKey, ed25519, false);
BENCHMARK_CAPTURE(BM_VerifyFreshKey, ed25519, false);
BENCHMARK_CAPTURE(BM_Bare, ed25519, false);
BENCHMARK_CAPTURE(BM_Verify, es256, true);
BENCHMARK_CAPTURE(BM_BarePreparedKey, es256, true);
BENCHMARK_CAPTURE(BM_VerifyFreshKey, es256, true);
BENCHMARK_CAPTURE(BM_Bare, es256, true);

// A document-style body: an answer whose docs carry long base64 contents.
std::string DocumentBody(size_t size) {
  std::string body =
      "{\"pv\":1,\"req\":\"47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU\",\"ts\":1760000000000,"
      "\"docs\":[";
  Bytes chunk = RandomBytes(3000);
  bool first = true;
  while (body.size() + 4200 < size) {
    if (!first) body += ",";
    first = false;
    body +=
        "{\"tv\":1,\"p\":\"doc\",\"kid\":\"kramqagypmjjgrs7xiqy3klfzsl\",\"alg\":\"ed25519\",\"b\":"
        "\"" +
        B64UrlEncode(chunk) + "\",\"s\":\"" + std::string(86, 'A') + "\"}";
  }
  body += "]}";
  return body;
}

// A record-style body: many small members and values (events, counters).
std::string RecordBody(size_t size) {
  std::string body = "{\"events\":[";
  bool first = true;
  for (int i = 0; body.size() + 200 < size; ++i) {
    if (!first) body += ",";
    first = false;
    body += "{\"t\":" + std::to_string(1760000000000 + i) +
            ",\"code\":\"apply\",\"detail\":\"kind config ok\","
            "\"n\":[1,2,3],\"ok\":true,\"x\":null,\"f\":-12.5e-3}";
  }
  body += "]}";
  return body;
}

void BM_CheckStrict(benchmark::State& st, bool documents) {
  const size_t size = size_t(st.range(0));
  const std::string body = documents ? DocumentBody(size) : RecordBody(size);
  for (auto _ : st) {
    Status s = CheckStrict(body, kDocLimit);
    if (!s) st.SkipWithError(s.error().text().c_str());
  }
  st.SetBytesProcessed(int64_t(st.iterations()) * int64_t(body.size()));
}

BENCHMARK_CAPTURE(BM_CheckStrict, documents, true)->Arg(64 << 10)->Arg(4 << 20);
BENCHMARK_CAPTURE(BM_CheckStrict, records, false)->Arg(64 << 10)->Arg(4 << 20);

}  // namespace
}  // namespace korvel::protocol
