// The envelope backend's signature next to a bare Ed25519 signature. Each
// envelope signature reads the PCRs, unseals the KEK through the (software)
// TPM, opens the seed and signs: nothing secret is cached, so this is the
// ceiling of signatures per second of one signer process.
//
// Needs swtpm (scripts/setup installs it). Key records are kept in memory
// here so that the figure is the custody's alone, without the database.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "crypto/key.h"
#include "signer/custody/errors.h"
#include "signer/envelope/envelope.h"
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
  Status SetEscrowRef(const Context&, std::string_view, std::string_view ref,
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
    auto made = s->custody.env->Generate(Context(), "ca", "");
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

}  // namespace
}  // namespace korvel::signer

BENCHMARK_MAIN();
