#include "base/encoding.h"

#include <algorithm>
#include <array>

namespace korvel {
namespace {

constexpr std::string_view kB64Url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kB64Std =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kB32Upper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr std::string_view kB32Lower = "abcdefghijklmnopqrstuvwxyz234567";
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// Reverse table: 0xFF for bytes outside the alphabet.
struct Reverse {
  std::array<uint8_t, 256> v;
  explicit Reverse(std::string_view alphabet, bool fold_lower = false) {
    v.fill(0xFF);
    for (size_t i = 0; i < alphabet.size(); ++i) {
      auto c = static_cast<uint8_t>(alphabet[i]);
      v[c] = static_cast<uint8_t>(i);
      if (fold_lower && c >= 'A' && c <= 'Z') v[c - 'A' + 'a'] = static_cast<uint8_t>(i);
    }
  }
};

const Reverse& RevB64Url() {
  static const Reverse r(kB64Url);
  return r;
}
const Reverse& RevB64Std() {
  static const Reverse r(kB64Std);
  return r;
}
const Reverse& RevB32() {
  static const Reverse r(kB32Upper);
  return r;
}
const Reverse& RevCrockford() {
  static const Reverse r(kCrockford, true);
  return r;
}

// Writes `b` in groups of `bits` (5 or 6) bits, most significant first; the
// last group is filled with zero bits. Pads to `pad_to` characters with '='
// when pad_to is non-zero.
std::string EncodeBits(std::span<const uint8_t> b, std::string_view alphabet, int bits,
                       size_t pad_to) {
  std::string out;
  out.reserve((b.size() * 8 + bits - 1) / bits + pad_to);
  uint32_t acc = 0;
  int have = 0;
  const uint32_t mask = (1u << bits) - 1;
  for (uint8_t byte : b) {
    acc = (acc << 8) | byte;
    have += 8;
    while (have >= bits) {
      have -= bits;
      out.push_back(alphabet[(acc >> have) & mask]);
    }
  }
  if (have > 0) out.push_back(alphabet[(acc << (bits - have)) & mask]);
  if (pad_to > 0)
    while (out.size() % pad_to != 0) out.push_back('=');
  return out;
}

enum class Padding { kNone, kRequired, kOptional };

struct DecodeRules {
  const Reverse* rev;
  int bits;        // 5 or 6
  size_t quantum;  // characters per padded group: 4 or 8
  Padding padding;
  bool strict_bits;  // refuse non-zero bits left over in the last character
};

// Decodes after dropping CR and LF. The characters of a final partial group
// must carry at least one whole byte, as in RFC 4648.
std::optional<Bytes> DecodeBits(std::string_view s, const DecodeRules& r) {
  std::string text;
  text.reserve(s.size());
  for (char c : s)
    if (c != '\r' && c != '\n') text.push_back(c);

  size_t data_len = text.size();
  size_t pad = 0;
  while (data_len > 0 && text[data_len - 1] == '=') {
    --data_len;
    ++pad;
  }
  if (pad > 0) {
    if (r.padding == Padding::kNone) return std::nullopt;
    if (text.size() % r.quantum != 0) return std::nullopt;
  } else if (r.padding == Padding::kRequired && text.size() % r.quantum != 0) {
    return std::nullopt;
  }

  // Leftover characters of the last group must form whole bytes plus fewer
  // spare bits than one character holds.
  size_t total_bits = data_len * r.bits;
  size_t spare = total_bits % 8;
  if (spare >= static_cast<size_t>(r.bits)) return std::nullopt;
  if (pad > 0) {
    // The padding must be exactly what the data length implies.
    size_t rem = data_len % r.quantum;
    if (rem == 0) return std::nullopt;
    if (rem + pad != r.quantum) return std::nullopt;
  }

  Bytes out;
  out.reserve(total_bits / 8);
  uint32_t acc = 0;
  int have = 0;
  for (size_t i = 0; i < data_len; ++i) {
    uint8_t v = r.rev->v[static_cast<uint8_t>(text[i])];
    if (v == 0xFF) return std::nullopt;
    acc = (acc << r.bits) | v;
    have += r.bits;
    if (have >= 8) {
      have -= 8;
      out.push_back(static_cast<uint8_t>(acc >> have));
    }
    acc &= (1u << have) - 1;
  }
  if (r.strict_bits && acc != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string B64UrlEncode(std::span<const uint8_t> b) { return EncodeBits(b, kB64Url, 6, 0); }

std::optional<Bytes> B64UrlDecode(std::string_view s) {
  return DecodeBits(s, {&RevB64Url(), 6, 4, Padding::kNone, true});
}

std::string StdB64Encode(std::span<const uint8_t> b) { return EncodeBits(b, kB64Std, 6, 4); }

std::optional<Bytes> StdB64Decode(std::string_view s) {
  return DecodeBits(s, {&RevB64Std(), 6, 4, Padding::kRequired, true});
}

std::string StdB64RawEncode(std::span<const uint8_t> b) { return EncodeBits(b, kB64Std, 6, 0); }

std::optional<Bytes> StdB64RawDecode(std::string_view s) {
  return DecodeBits(s, {&RevB64Std(), 6, 4, Padding::kNone, false});
}

std::optional<Bytes> B64UrlPaddedDecode(std::string_view s) {
  return DecodeBits(s, {&RevB64Url(), 6, 4, Padding::kRequired, false});
}

std::string Base32Encode(std::span<const uint8_t> b, bool pad) {
  return EncodeBits(b, kB32Upper, 5, pad ? 8 : 0);
}

std::string Base32EncodeLower(std::span<const uint8_t> b, bool pad) {
  return EncodeBits(b, kB32Lower, 5, pad ? 8 : 0);
}

std::optional<Bytes> Base32Decode(std::string_view s) {
  return DecodeBits(s, {&RevB32(), 5, 8, Padding::kOptional, false});
}

std::string CrockfordEncode(std::span<const uint8_t> b) { return EncodeBits(b, kCrockford, 5, 0); }

std::optional<Bytes> CrockfordDecode(std::string_view s) {
  return DecodeBits(s, {&RevCrockford(), 5, 8, Padding::kNone, false});
}

std::string HexEncode(std::span<const uint8_t> b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

bool IsLowerHex(std::string_view s) {
  return std::ranges::all_of(
      s, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<Bytes> HexDecode(std::string_view s) {
  // A table rather than three comparisons per digit: hashes and keys pass
  // through here on every audit line and request.
  static constexpr std::array<int8_t, 256> kNibble = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<int8_t>(c - 'a' + 10);
    for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<int8_t>(c - 'A' + 10);
    return t;
  }();
  if (s.size() % 2 != 0) return std::nullopt;
  Bytes out(s.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = kNibble[static_cast<uint8_t>(s[2 * i])];
    const int lo = kNibble[static_cast<uint8_t>(s[2 * i + 1])];
    if ((hi | lo) < 0) return std::nullopt;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return out;
}

}  // namespace korvel
