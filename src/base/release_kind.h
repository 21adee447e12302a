// The kind of a signed release manifest as a value: the texts of a
// manifest's "kind", read once where a verified manifest is handed to the
// core service and written back as the same text wherever it goes out.
// Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// What a release ships: the device agent, the edge image or the site node.
enum class ReleaseKind : uint8_t {
  kAgent,
  kEdge,
  kSiteNode,
};

inline const Error kErrUnknownReleaseKind = NewError("unknown release kind");

// The manifests' texts, in the order of the enumerators.
template <>
struct EnumTexts<ReleaseKind> {
  static constexpr auto kList =
      std::to_array<EnumText<ReleaseKind>>({{ReleaseKind::kAgent, "korvel-agent"},
                                            {ReleaseKind::kEdge, "korvel-edge"},
                                            {ReleaseKind::kSiteNode, "korvel-site-node"}});
  static const Error& Unknown() { return kErrUnknownReleaseKind; }
};

}  // namespace korvel
