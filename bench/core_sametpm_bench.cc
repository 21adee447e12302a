// The same-TPM check of a sound proof (the committed swtpm proof, its AIK
// chain of leaf and intermediate to a pinned test root, the chain check on)
// next to the bare cryptography it contains: the two RSA signature checks
// of the certifications, the chain check of the AIK certificate (parsing
// the three certificates included) and the two P-256 point checks. The
// difference is the claims decoding, the TPM structures, the hashes, the
// pin look-ups and the certificate extension reads.
#include <benchmark/benchmark.h>
#include <openssl/x509.h>

#include <cstdlib>

#include "base/json.h"
#include "core/access/same_tpm.h"
#include "core/access/test_same_tpm_vectors.h"
#include "core/access/tpm_structs.h"
#include "crypto/evp.h"
#include "protocol/join.h"

namespace {

using namespace korvel;
using namespace korvel::core;
namespace v = same_tpm_vectors;

struct Setup {
  SameTPMInput in;
  protocol::SameTPMProof proof;
  crypto::PublicKey aik;
  std::string_view pins[1] = {v::kRootSHA256};

  Setup() {
    in = {.Claims = std::string(v::kClaims),
          .Challenge = *HexDecode(v::kChallenge),
          .Kid1 = {"es256", *HexDecode(v::kKid1)},
          .Kid2 = {"es256", *HexDecode(v::kKid2)},
          .Roots = {*HexDecode(v::kRoot)},
          .Chain = true,
          .Now = FromUnixSeconds(v::kNow)};
    if (!json::Unmarshal(v::kClaims, &proof)) std::abort();
    aik = *aikKey(proof.aik_public);
    if (!sameTPM(in, pins).OK) std::abort();
  }
};

const Setup& S() {
  static const Setup* s = new Setup;
  return *s;
}

crypto::X509Ptr Parse(const Bytes& der) {
  const unsigned char* p = der.data();
  return crypto::X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// The chain check alone: the leaf through the intermediate to the root.
bool Chain(const Setup& s) {
  crypto::X509Ptr leaf = Parse(s.proof.aik_certs[0]);
  crypto::X509Ptr inter = Parse(s.proof.aik_certs[1]);
  crypto::X509Ptr root = Parse(s.in.Roots[0]);
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, root.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, inter.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), untrusted);
  X509_STORE_CTX_set_time(ctx, 0, static_cast<time_t>(v::kNow));
  bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  return ok;
}

void BM_SameTPM(benchmark::State& state) {
  const Setup& s = S();
  for (auto _ : state) {
    SameTPMResult r = sameTPM(s.in, s.pins);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SameTPM);

void BM_BareCrypto(benchmark::State& state) {
  const Setup& s = S();
  const Bytes& kid1 = s.in.Kid1.Raw;
  const Bytes& kid2 = s.in.Kid2.Raw;
  for (auto _ : state) {
    bool ok = s.aik.VerifyRS256(s.proof.kid1.attest, s.proof.kid1.sig) &&
              s.aik.VerifyRS256(s.proof.kid2.attest, s.proof.kid2.sig) && Chain(s) &&
              crypto::PublicKey::P256Point(kid1) && crypto::PublicKey::P256Point(kid2);
    if (!ok) state.SkipWithError("the bare checks failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_BareCrypto);

}  // namespace
