/*
 * Rebuilds wire text and raw hash bytes from stored columns, with a defined result for a column
 * that doesn't decode.
 */
#include "registry/stored.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/json.h"
#include "registry/statement.h"

namespace korvel::registry {

std::string StoredStatementEnvelope(std::span<const uint8_t> body, std::string_view sigs_json) {
  StatementEnvelope env{.tv = 1, .p = std::string(kPurposeStatement), .b = B64UrlEncode(body)};
  std::optional<std::vector<Sig>> sigs;
  // Decoding goes into a local first, so a list that fails partway doesn't reach env.
  if (json::Unmarshal(sigs_json, &sigs)) env.sigs = std::move(sigs);
  return env.Marshal();
}

Bytes HashBytes(std::string_view hash) {
  if (std::optional<Bytes> b = B64UrlDecode(hash)) return std::move(*b);
  return ToBytes(hash);
}

}  // namespace korvel::registry
