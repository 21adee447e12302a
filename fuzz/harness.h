// What every fuzz harness shares: its entry point, which is libFuzzer's
// under KORVEL_FUZZ and a plain function (fuzz::<name>) in the replay test
// that runs the seeds under the normal toolchain, and a count of the inputs
// that reached the harness's deepest check, printed at exit when
// KORVEL_FUZZ_STATS is set so that a fuzzing run shows how deep it got.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#ifdef KORVEL_FUZZ_REPLAY
#define KORVEL_FUZZ_TARGET(name) int korvel::fuzz::name(const uint8_t* data, size_t size)
#else
#define KORVEL_FUZZ_TARGET(name) \
  extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
#endif

namespace korvel::fuzz {

// Counts one input that reached the named check of a target.
void Reached(std::string_view check);
// How many inputs reached it so far in this process.
long ReachedCount(std::string_view check);

#ifdef KORVEL_FUZZ_REPLAY
int acme(const uint8_t* data, size_t size);
int authdata(const uint8_t* data, size_t size);
int bugreport(const uint8_t* data, size_t size);
int cert(const uint8_t* data, size_t size);
int dnsreq(const uint8_t* data, size_t size);
int engine(const uint8_t* data, size_t size);
int envelope(const uint8_t* data, size_t size);
int grants(const uint8_t* data, size_t size);
int home(const uint8_t* data, size_t size);
int jwt(const uint8_t* data, size_t size);
int nat64(const uint8_t* data, size_t size);
int nftguard(const uint8_t* data, size_t size);
int placement(const uint8_t* data, size_t size);
int podman(const uint8_t* data, size_t size);
int registry(const uint8_t* data, size_t size);
int release(const uint8_t* data, size_t size);
int releasetrust(const uint8_t* data, size_t size);
int requests(const uint8_t* data, size_t size);
int selfserve(const uint8_t* data, size_t size);
int tls(const uint8_t* data, size_t size);
int tpm(const uint8_t* data, size_t size);
int trust(const uint8_t* data, size_t size);
int v0export(const uint8_t* data, size_t size);
int v0policy(const uint8_t* data, size_t size);
int v0read(const uint8_t* data, size_t size);
#endif

}  // namespace korvel::fuzz
