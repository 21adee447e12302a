// The round trip of a record read with the strict decoder: what decodes
// must decode again from its own encoding to the same encoding.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.h"
#include "protocol/strict_json.h"

namespace korvel::fuzz {

// Decodes body strictly into *out; false when it doesn't decode. Stops the
// process when the decoded record's encoding doesn't decode back to itself.
template <class T>
bool StrictRoundTrip(std::string_view body, size_t limit, T* out) {
  if (!protocol::DecodeStrict(body, limit, out)) return false;
  const std::string once = json::Marshal(*out);
  T back;
  if (!protocol::DecodeStrict(once, limit, &back) || json::Marshal(back) != once) __builtin_trap();
  return true;
}

}  // namespace korvel::fuzz
