// The kind of subject a certificate is issued to as a value: the texts of
// the issued_certs table's subject_kind column and of the issuance policy's
// lifetime keys, read once where a decision or a row is read (an unknown
// text is an error there) and written back as the same text wherever the
// certificate's record goes out. Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// A person's computer, a person's phone, an edge machine (lighthouse,
// relay, gateway, splash, edge host) or a tech instance.
enum class CertSubjectKind : uint8_t {
  kEndpoint,
  kMobile,
  kEdge,
  kTech,
};

inline const Error kErrUnknownCertSubjectKind = NewError("unknown cert subject kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<CertSubjectKind> {
  static constexpr auto kList =
      std::to_array<EnumText<CertSubjectKind>>({{CertSubjectKind::kEndpoint, "endpoint"},
                                                {CertSubjectKind::kMobile, "mobile"},
                                                {CertSubjectKind::kEdge, "edge"},
                                                {CertSubjectKind::kTech, "tech"}});
  static const Error& Unknown() { return kErrUnknownCertSubjectKind; }
};

}  // namespace korvel
