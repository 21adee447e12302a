/*
 * Reads the key afresh, trims it and wipes the buffer.
 */
#include "control/modelkey.h"

#include "crypto/secret.h"

namespace korvel::control {
namespace modelkey {

bool Space(uint8_t b) {
  return b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == '\v' || b == '\f';
}

}  // namespace modelkey

Result<std::string> ModelKey::APIKey(const Context& ctx) const {
  Result<Bytes> raw = src_->AppKey(ctx);
  if (!raw) return Fail(raw.error());
  // If all bytes are white space, lo reaches hi and the result is an empty key without an error.
  size_t lo = 0, hi = raw->size();
  while (lo < hi && modelkey::Space((*raw)[lo])) ++lo;
  while (hi > lo && modelkey::Space((*raw)[hi - 1])) --hi;
  std::string key(raw->begin() + lo, raw->begin() + hi);
  crypto::Cleanse(*raw);
  return key;
}

}  // namespace korvel::control
