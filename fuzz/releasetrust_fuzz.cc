// Feeds outside bytes to the release trust readers: the trust file (as a
// body the harness's offline root signs, so the form rules are reached),
// an online key's public-key file, a detached signature, and a release
// manifest of each kind signed by the harness's release key under a trust
// file that lists it. A trust file that verifies marshals, signs and
// verifies again to the same bytes, and is no successor of itself.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "fixed_signer.h"
#include "harness.h"
#include "protocol/keys.h"
#include "releasemanifest/manifest.h"
#include "releasetrust/trust.h"

namespace {

using namespace korvel;

const Time kReleaseNow = FromUnixSeconds(1'800'000'000);

Bytes Seed(uint8_t fill) { return Bytes(32, fill); }
Bytes PublicOf(uint8_t fill) { return fuzz::FixedSigner(fill)->Public().Raw; }
constexpr uint8_t kRoot = 0x51, kRelease = 0x52, kCanary = 0x53;

// The trust file the manifests are judged under; one that doesn't build
// stops the harness at once.
const releasetrust::File& Trust() {
  static const releasetrust::File* f = [] {
    Result<releasetrust::File> b = releasetrust::Build(
        1, kReleaseNow - std::chrono::hours(24), kReleaseNow + std::chrono::hours(24 * 300),
        {PublicOf(kRelease)}, {PublicOf(kCanary)},
        {{"korvel-edge", 1}, {"korvel-site-node", 1}, {"korvel-agent", 1}}, {std::string(40, 'A')});
    if (!b) __builtin_trap();
    return new releasetrust::File(std::move(*b));
  }();
  return *f;
}

void TrustFile(std::string_view body) {
  static const Bytes root_pub = PublicOf(kRoot);
  Result<std::string> sig = releasetrust::Sign(Seed(kRoot), body);
  if (!sig) return;
  Result<releasetrust::File> f = releasetrust::Verify(root_pub, body, *sig, kReleaseNow);
  if (!f) return;
  Result<std::string> canon = releasetrust::Marshal(*f);
  if (!canon) __builtin_trap();
  Result<releasetrust::File> back =
      releasetrust::Verify(root_pub, *canon, *releasetrust::Sign(Seed(kRoot), *canon), kReleaseNow);
  if (!back) __builtin_trap();
  Result<std::string> again = releasetrust::Marshal(*back);
  if (!again || *again != *canon) __builtin_trap();
  if (releasetrust::CheckSuccessor(*f, *f)) __builtin_trap();
  (void)releasetrust::Keys(*f);
  fuzz::Reached("release trust round trip");
}

void Manifest(std::string_view body) {
  Result<std::string> sig = releasetrust::Sign(Seed(kRelease), body);
  if (!sig) return;
  for (std::string_view kind :
       {releasemanifest::kKindEdge, releasemanifest::kKindSiteNode, releasemanifest::kKindAgent}) {
    Result<releasemanifest::VerifyResult> v =
        releasemanifest::Verify(body, *sig, "", &Trust(), kind, false);
    if (!v) continue;
    if (v->role != ReleaseKeyRole::kRelease || v->manifest.kind != kind ||
        !releasemanifest::WellFormed(v->manifest))
      __builtin_trap();
    (void)releasemanifest::CheckFloor(v->manifest, 1);
    (void)releasemanifest::CheckMarks(v->manifest, {{.Counter = 1, .Outcome = "failed"}});
    fuzz::Reached("release manifest accepted");
  }
}

}  // namespace

KORVEL_FUZZ_TARGET(releasetrust) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  TrustFile(in);
  Manifest(in);
  if (Result<Bytes> k = releasetrust::DecodePub(in); k && k->size() != 32) __builtin_trap();
  if (Result<Bytes> k = releasetrust::ParsePub(in, "release")) {
    if (k->size() != 32) __builtin_trap();
    fuzz::Reached("release pub file accepted");
  }
  if (std::optional<Bytes> s = releasemanifest::DecodeSig(in); s && s->size() != 64)
    __builtin_trap();
  (void)releasetrust::NormalizeSigner(in);
  return 0;
}
