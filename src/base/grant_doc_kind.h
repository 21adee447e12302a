// The kind of a grant document as a value: the texts of a grant envelope's
// "kind" and of the grant_docs table's kind column, read once where a
// document is parsed and written back as the same text wherever a document
// goes out (envelopes, rows, answers). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// The steps of a grant's chain: the grantor's offer, the grantee's accept,
// the grantor's refreshes and either side's revoke.
enum class GrantDocKind : uint8_t {
  kOffer,
  kAccept,
  kRefresh,
  kRevoke,
};

inline const Error kErrUnknownGrantDocKind = NewError("unknown grant document kind");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<GrantDocKind> {
  static constexpr auto kList =
      std::to_array<EnumText<GrantDocKind>>({{GrantDocKind::kOffer, "offer"},
                                             {GrantDocKind::kAccept, "accept"},
                                             {GrantDocKind::kRefresh, "refresh"},
                                             {GrantDocKind::kRevoke, "revoke"}});
  static const Error& Unknown() { return kErrUnknownGrantDocKind; }
};

}  // namespace korvel
