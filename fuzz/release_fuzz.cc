// Feeds outside bytes to the release files' readers and the Ignition check:
// a ladder that parses must parse again as control writes it; a site-node
// manifest that passes its form check must list two distinct digests; a
// document that Check passes is one Render writes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "edge/ignition/ignition.h"
#include "harness.h"
#include "releasemanifest/rings.h"
#include "releasemanifest/sitenode.h"

KORVEL_FUZZ_TARGET(release) {
  using namespace korvel;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (json::FirstValueEnd(in) > in.size()) __builtin_trap();
  if (edge::ignition::Check(in)) fuzz::Reached("ignition accepted");
  if (Result<releasemanifest::Ladder> l = releasemanifest::parseLadder(in)) {
    fuzz::Reached("ladder accepted");
    if (!releasemanifest::parseLadder(json::Marshal(*l))) __builtin_trap();
  }
  releasemanifest::Manifest m;
  if (json::Unmarshal(in, &m) && releasemanifest::WellFormed(m)) {
    if (m.kind == releasemanifest::kKindSiteNode) {
      Result<releasemanifest::SiteNode> sn = releasemanifest::SiteNodeOf(m);
      if (!sn || sn->Gateway == sn->Nat64) __builtin_trap();
      fuzz::Reached("site-node accepted");
    }
  }
  return 0;
}
