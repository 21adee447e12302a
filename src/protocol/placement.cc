/*
 * Turns placement bytes into checked records, and makes and checks a host's signature over an
 * instance's key. A document is returned only after the strict decoder and then WellFormed accept
 * it. Signing and verifying build their message through the same function, so a change to its text
 * or field order makes signatures issued earlier fail.
 */
#include "protocol/placement.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "base/ids.h"
#include "base/sha256.h"
#include "protocol/documents.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {
namespace {

// Up to 2^53 a double holds every integer exactly; 2^53 + 1 would round to 2^53 in a JSON reader
// that uses doubles.
constexpr int64_t kMaxPlacementSeq = int64_t{1} << 53;

bool WellFormed(const Placement& p) {
  // Code and anchor must be both empty or both set. An empty anchor skips the key id parse, which
  // would otherwise refuse placements without a code.
  return p.port >= 1024 && p.port <= 65535 && ValidImageDigest(p.image) &&
         p.code.empty() == p.anchor.empty() && (p.anchor.empty() || KeyID::Parse(p.anchor)) &&
         p.restart_seq >= 0 && p.restart_seq <= kMaxPlacementSeq;
}

}  // namespace

Result<PlacementDoc> ParsePlacementDoc(std::span<const uint8_t> data) {
  PlacementDoc doc;
  KORVEL_TRY(DecodeStrict(data, kDocLimit, &doc));
  for (const Placement& p : doc.placements)
    if (!WellFormed(p))
      return Fail(fmt::format("protocol: placement {} is malformed", Quote(p.id)));
  return doc;
}

std::string PlacementCountersignInput(std::string_view org, std::string_view kind,
                                      std::string_view name, std::string_view alg,
                                      std::span<const uint8_t> raw_key) {
  LineJoined in;
  in.Add("korvel/1/placement-countersign")
      .Add(org)
      .Add(kind)
      .Add(name)
      .Add(alg)
      .Add(B64UrlEncode(raw_key));
  return in.bytes();
}

Result<PlacementProof> CountersignPlacement(const Signer& host, std::string_view org,
                                            std::string_view kind, std::string_view name,
                                            std::string_view alg,
                                            std::span<const uint8_t> raw_key) {
  const std::string input = PlacementCountersignInput(org, kind, name, alg, raw_key);
  Bytes sig = KORVEL_TRY(host.Sign(AsBytes(input)));
  return PlacementProof{host.Public().Kid(), B64UrlEncode(sig)};
}

bool VerifyPlacementCountersig(const PublicKey& host, std::span<const uint8_t> sig,
                               std::string_view org, std::string_view kind, std::string_view name,
                               std::string_view alg, std::span<const uint8_t> raw_key) {
  // Rebuilt from the verifier's own values, so a signature made for another name or key doesn't
  // match.
  const std::string input = PlacementCountersignInput(org, kind, name, alg, raw_key);
  return host.VerifySig(AsBytes(input), sig);
}

}  // namespace korvel::protocol
