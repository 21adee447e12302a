// Feeds outside bytes to the TPM structure reader (TPMT_PUBLIC and
// TPMS_ATTEST) and, as same-TPM claims, to the join's same-TPM check. The
// reader must refuse what it cannot read and write back exactly the bytes
// it read; the check must never fail and must answer either proven with an
// AIK and no reason, or not proven with a reason and nothing else.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/encoding.h"
#include "core/access/same_tpm.h"
#include "core/access/test_same_tpm_vectors.h"
#include "core/access/tpm_structs.h"
#include "harness.h"

namespace {

// The join the committed swtpm proof was made for, with its test root pinned.
const korvel::core::SameTPMInput& Join() {
  using namespace korvel;
  namespace v = core::same_tpm_vectors;
  static const auto* in = new core::SameTPMInput{.Challenge = *HexDecode(v::kChallenge),
                                                 .Kid1 = {"es256", *HexDecode(v::kKid1)},
                                                 .Kid2 = {"es256", *HexDecode(v::kKid2)},
                                                 .Roots = {*HexDecode(v::kRoot)},
                                                 .Chain = true,
                                                 .Now = FromUnixSeconds(v::kNow)};
  return *in;
}

}  // namespace

KORVEL_FUZZ_TARGET(tpm) {
  using namespace korvel;
  using namespace korvel::core;
  std::span<const uint8_t> in(data, size);
  if (auto p = tpm::DecodePublic(in); p) {
    Bytes out = tpm::MarshalPublic(p->value);
    if (!std::ranges::equal(out, in.first(p->size))) std::abort();
    auto again = tpm::DecodePublic(out);
    if (!again || !(again->value == p->value)) std::abort();
    fuzz::Reached("tpm public round trip");
    (void)aikKey(in);
  }
  if (auto a = tpm::DecodeAttest(in); a) {
    Bytes out = tpm::MarshalAttest(a->value);
    if (!std::ranges::equal(out, in.first(a->size))) std::abort();
    auto again = tpm::DecodeAttest(out);
    if (!again || !(again->value == a->value)) std::abort();
    fuzz::Reached("tpm attest round trip");
  }
  SameTPMInput join = Join();
  join.Claims.assign(reinterpret_cast<const char*>(data), size);
  const std::string_view pins[] = {same_tpm_vectors::kRootSHA256};
  SameTPMResult r = sameTPM(join, pins);
  if (r.OK != r.Reason.empty()) std::abort();
  if (r.OK != (r.AIKThumbprint.size() == 64)) std::abort();
  if (!r.OK && !r.Manufacturer.empty()) std::abort();
  if (r.OK) fuzz::Reached("tpm proof proven");
  return 0;
}
