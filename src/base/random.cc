#include "base/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <limits>

namespace korvel {

Bytes RandomBytes(size_t n) {
  Bytes b(n);
  // A failing secure random source leaves nothing safe to do: ids, nonces
  // and keys would all be guessable.
  size_t done = 0;
  while (done < n) {
    size_t chunk = std::min<size_t>(n - done, std::numeric_limits<int>::max());
    if (RAND_bytes(b.data() + done, static_cast<int>(chunk)) != 1) std::abort();
    done += chunk;
  }
  return b;
}

std::string NewIDAt(std::string_view prefix, Time at) {
  const uint64_t ms = static_cast<uint64_t>(UnixMilli(at));
  Bytes b(16);
  for (int i = 0; i < 6; ++i) b[i] = static_cast<uint8_t>(ms >> (8 * (5 - i)));
  Bytes r = RandomBytes(10);
  std::copy(r.begin(), r.end(), b.begin() + 6);
  std::string id(prefix);
  id.push_back('_');
  id += CrockfordEncode(b);
  return id;
}

std::string NewID(std::string_view prefix) { return NewIDAt(prefix, Now()); }

}  // namespace korvel
