// The envelope backend's signature next to a bare Ed25519 signature. Each
// envelope signature reads the PCRs, unseals the KEK through the (software)
// TPM, opens the seed and signs: nothing secret is cached, so this is the
// ceiling of signatures per second of one signer process.
//
// One TPMKEK::With (the KEK unsealed and wiped, nothing done with it) next
// to the bare TPM commands an unseal needs, written with ESYS here: a
// channel, the PCR read, the SRK found at its handle, the sealed object
// loaded, a policy session with PolicyPCR, the unseal and both flushes.
//
// Needs swtpm (scripts/setup installs it). Key records are kept in memory
// here so that the figure is the custody's alone, without the database.
#include <benchmark/benchmark.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "crypto/key.h"
#include "signer/custody/errors.h"
#include "signer/envelope/envelope.h"
#include "signer/tpm/sealed_record.h"
#include "signer/tpm/tpm_ops.h"
#include "signer_setup.h"

namespace korvel::signer {
namespace {

class MemoryRecords : public KeyRecords {
 public:
  Result<KeyRecord> GetKey(const Context&, std::string_view ref) override {
    std::lock_guard l(mu_);
    auto it = rows_.find(std::string(ref));
    if (it == rows_.end()) return Fail(kErrNoSuchKey);
    return it->second;
  }
  Status PutKey(const Context&, const KeyRecord& r) override {
    std::lock_guard l(mu_);
    rows_[r.Ref] = r;
    return Ok();
  }
  Status SetEscrowRef(const Context&, const std::optional<OrgID>&, std::string_view ref,
                      std::string_view escrow_ref) override {
    std::lock_guard l(mu_);
    rows_[std::string(ref)].EscrowRef = escrow_ref;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<std::string, KeyRecord> rows_;
};

struct Setup {
  bench::Custody custody;
  KeyRef ref;
};

Setup& Shared() {
  static Setup* s = [] {
    auto* s = new Setup;
    s->custody = bench::MakeCustody("korvel-signer-bench-", std::make_shared<MemoryRecords>());
    // The setup lives for the whole run; the swtpm must not outlive it.
    std::atexit([] { Shared().custody.tpm.reset(); });
    auto made = s->custody.env->Generate(Context(), "ca", std::nullopt);
    if (!made) bench::Die("Generate", made.error());
    s->ref = made->first;
    return s;
  }();
  return *s;
}

const Bytes kMessage(200, 0x42);

void BM_EnvelopeSign(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    auto sig = s.custody.env->Sign(Context(), s.ref, kMessage);
    if (!sig) state.SkipWithError(sig.error().text().c_str());
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  // A check-in seals two or more envelopes (its answer and the certificate).
  state.counters["check-ins/s (2 seals)"] =
      benchmark::Counter(state.iterations() / 2.0, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EnvelopeSign)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareEd25519(benchmark::State& state) {
  auto key = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
  for (auto _ : state) {
    auto sig = key->SignEd25519(kMessage);
    benchmark::DoNotOptimize(sig);
  }
  state.counters["signatures/s"] =
      benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareEd25519)->Unit(benchmark::kMicrosecond);

void BM_KEKWith(benchmark::State& state) {
  Setup& s = Shared();
  for (auto _ : state) {
    Status st = s.custody.env->KEK->With([](std::span<const uint8_t> kek) {
      benchmark::DoNotOptimize(kek.data());
      return Ok();
    });
    if (!st) return state.SkipWithError(st.error().text().c_str());
  }
  state.counters["unseals/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_KEKWith)->Unit(benchmark::kMillisecond)->UseRealTime();

// The TPM commands alone, over the KEK's own sealed record.
Status BareUnseal(const tpm::TPMOpener& open, const SealedRecord& rec) {
  tpm::TPMChannel tpm = KORVEL_TRY(open());
  ESYS_CONTEXT* esys = tpm.esys();
  TPML_PCR_SELECTION sel{};
  sel.count = 1;
  sel.pcrSelections[0].hash = TPM2_ALG_SHA256;
  sel.pcrSelections[0].sizeofSelect = 3;
  for (uint32_t p : rec.pcrs) sel.pcrSelections[0].pcrSelect[p / 8] |= uint8_t(1u << (p % 8));
  UINT32 counter = 0;
  TPML_PCR_SELECTION* got_sel = nullptr;
  TPML_DIGEST* values = nullptr;
  if (Esys_PCR_Read(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &sel, &counter, &got_sel,
                    &values) != TSS2_RC_SUCCESS)
    return Fail("PCR_Read");
  Esys_Free(got_sel);
  Esys_Free(values);
  ESYS_TR srk = ESYS_TR_NONE;
  if (Esys_TR_FromTPMPublic(esys, kSRKHandle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &srk) !=
      TSS2_RC_SUCCESS)
    return Fail("SRK");
  TPM2B_PRIVATE priv{};
  priv.size = UINT16(rec.priv.size());
  std::memcpy(priv.buffer, rec.priv.data(), rec.priv.size());
  TPM2B_PUBLIC pub{};
  size_t off = 0;
  Tss2_MU_TPMT_PUBLIC_Unmarshal(rec.pub.data(), rec.pub.size(), &off, &pub.publicArea);
  ESYS_TR obj = ESYS_TR_NONE;
  if (Esys_Load(esys, srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &priv, &pub, &obj) !=
      TSS2_RC_SUCCESS)
    return Fail("Load");
  TPMT_SYM_DEF sym{};
  sym.algorithm = TPM2_ALG_NULL;
  ESYS_TR sess = ESYS_TR_NONE;
  TSS2_RC rc =
      Esys_StartAuthSession(esys, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE,
                            ESYS_TR_NONE, nullptr, TPM2_SE_POLICY, &sym, TPM2_ALG_SHA256, &sess);
  TPM2B_DIGEST current{};
  if (rc == TSS2_RC_SUCCESS)
    rc = Esys_PolicyPCR(esys, sess, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &current, &sel);
  TPM2B_SENSITIVE_DATA* out = nullptr;
  if (rc == TSS2_RC_SUCCESS) rc = Esys_Unseal(esys, obj, sess, ESYS_TR_NONE, ESYS_TR_NONE, &out);
  if (out) benchmark::DoNotOptimize(out->buffer[0]);
  Esys_Free(out);
  if (sess != ESYS_TR_NONE) Esys_FlushContext(esys, sess);
  Esys_FlushContext(esys, obj);
  return rc == TSS2_RC_SUCCESS ? Ok() : Fail("unseal");
}

void BM_BareESYSUnseal(benchmark::State& state) {
  Setup& s = Shared();
  const TPMKEK& kek = *s.custody.env->KEK;
  std::ifstream in(kek.Path(TPMKEK::kSealedFile), std::ios::binary);
  const Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto rec = DecodeSealedRecord(file);
  if (!rec) return state.SkipWithError(rec.error().text().c_str());
  for (auto _ : state)
    if (Status st = BareUnseal(kek.Open, *rec); !st)
      return state.SkipWithError(st.error().text().c_str());
  state.counters["unseals/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareESYSUnseal)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace korvel::signer

BENCHMARK_MAIN();
