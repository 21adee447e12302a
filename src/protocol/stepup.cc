/*
 * Hashes a batch in two levels: each item gets its own digest, and the batch hash covers the item
 * count and those digests in the order of the list.
 */
#include "protocol/stepup.h"

#include <string>

#include "base/encoding.h"
#include "base/sha256.h"

namespace korvel::protocol {

std::string BatchHash(std::span<const StepUpItem> items) {
  LengthPrefixed all("korvel/1/stepup-batch");
  all.Add(std::to_string(items.size()));
  for (size_t i = 0; i < items.size(); ++i) {
    Digest one = LengthPrefixed("korvel/1/stepup-item")
                     .Add(std::to_string(i + 1))
                     .Add(items[i].verb)
                     .Add(items[i].args_hash)
                     .Sum();
    all.Add(one);
  }
  return HexEncode(all.Sum());
}

}  // namespace korvel::protocol
