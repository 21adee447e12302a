// SHA-256 and the two builders of hash inputs: length-prefixed (the domain
// label is the first item; each item is a 4-byte big-endian length and its
// bytes) and line-joined (items joined by line feeds, no lengths).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"

namespace korvel {

using Digest = std::array<uint8_t, 32>;

Digest Sha256(std::span<const uint8_t> data);
inline Digest Sha256(std::string_view s) { return Sha256(AsBytes(s)); }
// Lower-case hex of SHA-256.
std::string Sha256Hex(std::span<const uint8_t> data);
inline std::string Sha256Hex(std::string_view s) { return Sha256Hex(AsBytes(s)); }

// Incremental SHA-256.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void Update(std::span<const uint8_t> data);
  void Update(std::string_view s) { Update(AsBytes(s)); }
  Digest Finish();

 private:
  void* ctx_;
};

// Length-prefixed input: LengthPrefixed("korvel/1/join").Add(a).Add(b).bytes().
class LengthPrefixed {
 public:
  explicit LengthPrefixed(std::string_view label) { Add(label); }
  LengthPrefixed& Add(std::string_view item);
  LengthPrefixed& Add(std::span<const uint8_t> item) { return Add(AsText(item)); }
  const std::string& bytes() const { return buf_; }
  Digest Sum() const { return Sha256(buf_); }

 private:
  std::string buf_;
};

// Line-joined input: items joined by "\n", nothing after the last.
class LineJoined {
 public:
  LineJoined& Add(std::string_view item);
  const std::string& bytes() const { return buf_; }
  Digest Sum() const { return Sha256(buf_); }

 private:
  std::string buf_;
  bool first_ = true;
};

}  // namespace korvel
