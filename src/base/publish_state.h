// A name's publication state as a value: the text of the names table's
// publish_state column, read once where a row is read (an unknown text is
// an error there) and written back as the same text wherever a name goes
// out (rows, JSON answers, messages). Values; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/enum_text.h"
#include "base/error.h"

namespace korvel {

// Where a name's public records stand: never sent (or no record sets
// here), waiting to be sent, sent and up, taken down, or the last send
// failed.
enum class PublishState : uint8_t {
  kNone,
  kPending,
  kPublished,
  kWithdrawn,
  kFailed,
};

inline const Error kErrUnknownPublishState = NewError("unknown publish state");

// Each enumerator beside its stored text, in declared order.
template <>
struct EnumTexts<PublishState> {
  static constexpr auto kList =
      std::to_array<EnumText<PublishState>>({{PublishState::kNone, "none"},
                                             {PublishState::kPending, "pending"},
                                             {PublishState::kPublished, "published"},
                                             {PublishState::kWithdrawn, "withdrawn"},
                                             {PublishState::kFailed, "failed"}});
  static const Error& Unknown() { return kErrUnknownPublishState; }
};

}  // namespace korvel
