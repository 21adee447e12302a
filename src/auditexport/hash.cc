#include "auditexport/hash.h"

#include "base/encoding.h"

namespace korvel::auditexport {

namespace {

void Field(Sha256Hasher& h, std::string_view b) {
  const uint32_t n = static_cast<uint32_t>(b.size());
  const uint8_t len[4] = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                          static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  h.Update(std::span<const uint8_t>(len, 4));
  h.Update(b);
}

}  // namespace

Digest Hash(std::span<const uint8_t> prev, std::string_view org_id, NanoTime ts,
            std::string_view actor, std::string_view verb, std::string_view subject,
            std::string_view detail) {
  // One hasher per thread: a chain check hashes every line, and Finish
  // leaves the hasher ready for the next.
  thread_local Sha256Hasher h;
  Field(h, AsText(prev));
  Field(h, org_id);
  Field(h, FormatRFC3339Nano(ts));
  Field(h, actor);
  Field(h, verb);
  Field(h, subject);
  Field(h, detail);
  return h.Finish();
}

}  // namespace korvel::auditexport
