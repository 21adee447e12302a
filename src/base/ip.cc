/*
 * Parses, prints, classifies and matches IPv4 and IPv6 addresses and prefixes. Both Parse
 * functions go through ParseAny, which gives back an address or an AddrError for its caller to
 * word. An address is sixteen bytes with a bit length, IPv4 in the first four. Prefixes compare by
 * masking their host bits, and PrefixTrie walks those same bits down from one root per family. The
 * range tests at the end are for IPv4 prefixes.
 */
#include "base/ip.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <variant>

#include "base/gotext.h"

namespace korvel {
namespace {

// A parse failure: the message and, where it helps, the text at which the
// parser stopped.
struct AddrError {
  std::string msg;
  std::string at;
};

std::unexpected<Error> AddrFail(std::string_view in, const AddrError& e) {
  std::string t = "ParseAddr(" + Quote(in) + "): " + e.msg;
  if (!e.at.empty()) t += " (at " + Quote(e.at) + ")";
  return Fail(std::move(t));
}

// Reads the dotted quad in[off:end] into out[0..3].
std::optional<AddrError> ParseV4Fields(std::string_view in, size_t off, size_t end, uint8_t* out) {
  std::string_view s = in.substr(off, end - off);
  int val = 0, pos = 0, digits = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c >= '0' && c <= '9') {
      // A digit after a lone 0 is refused, so "01" fails while "0" and "10" pass.
      if (digits == 1 && val == 0) return AddrError{"IPv4 field has octet with leading zero", ""};
      val = val * 10 + (c - '0');
      ++digits;
      if (val > 255) return AddrError{"IPv4 field has value >255", ""};
    } else if (c == '.') {
      if (i == 0 || i == s.size() - 1 || s[i - 1] == '.')
        return AddrError{"IPv4 field must have at least one digit", std::string(s.substr(i))};
      if (pos == 3) return AddrError{"IPv4 address too long", ""};
      out[pos++] = static_cast<uint8_t>(val);
      val = 0;
      digits = 0;
    } else {
      return AddrError{"unexpected character", std::string(s.substr(i))};
    }
  }
  if (pos < 3) return AddrError{"IPv4 address too short", ""};
  out[3] = static_cast<uint8_t>(val);
  return std::nullopt;
}

struct Parsed {
  IPAddr addr;
  bool zone = false;
};

// Here i counts the bytes written to ip, and ellipsis is the byte index at which :: stood, or -1.
// Fields are written packed from the front; the gap for :: is opened only at the end, once the
// number of fields is known.
std::variant<Parsed, AddrError> ParseV6(std::string_view in) {
  std::string_view s = in;
  bool has_zone = false;
  size_t zone_len = 0;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    if (pct + 1 == s.size()) return AddrError{"zone must be a non-empty string", ""};
    has_zone = true;
    zone_len = s.size() - pct - 1;
    s = s.substr(0, pct);
  }
  std::array<uint8_t, 16> ip{};
  int ellipsis = -1;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    s.remove_prefix(2);
    if (s.empty()) return Parsed{IPAddr::V6(ip), has_zone};
  }
  int i = 0;
  while (i < 16) {
    size_t off = 0;
    uint32_t acc = 0;
    for (; off < s.size(); ++off) {
      char c = s[off];
      if (c >= '0' && c <= '9') {
        acc = (acc << 4) + uint32_t(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        acc = (acc << 4) + uint32_t(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        acc = (acc << 4) + uint32_t(c - 'A' + 10);
      } else {
        break;
      }
      if (off > 3)
        return AddrError{"each colon-separated field must have at most 4 hex digits",
                         std::string(s)};
      if (acc > 0xFFFF) return AddrError{"IPv6 field has value >=2^16", std::string(s)};
    }
    if (off == 0)
      return AddrError{"each colon-separated field must have at least one digit", std::string(s)};

    if (off < s.size() && s[off] == '.') {
      if (ellipsis < 0 && i != 12)
        return AddrError{"embedded IPv4 address must replace the final 2 fields of the address",
                         std::string(s)};
      if (i + 4 > 16)
        return AddrError{"too many hex fields to fit an embedded IPv4 at the end of the address",
                         std::string(s)};
      size_t end = in.size() - (has_zone ? zone_len + 1 : 0);
      if (auto e = ParseV4Fields(in, end - s.size(), end, ip.data() + i)) return *e;
      s = {};
      i += 4;
      break;
    }
    ip[i] = static_cast<uint8_t>(acc >> 8);
    ip[i + 1] = static_cast<uint8_t>(acc);
    i += 2;
    s.remove_prefix(off);
    if (s.empty()) break;
    if (s[0] != ':') return AddrError{"unexpected character, want colon", std::string(s)};
    if (s.size() == 1)
      return AddrError{"colon must be followed by more characters", std::string(s)};
    s.remove_prefix(1);
    if (s[0] == ':') {
      if (ellipsis >= 0) return AddrError{"multiple :: in address", std::string(s)};
      ellipsis = i;
      s.remove_prefix(1);
      if (s.empty()) break;
    }
  }
  // Text is left over when all sixteen bytes fill up first, as in "1:2:3:4:5:6:7:8:9", where "9"
  // remains.
  if (!s.empty()) return AddrError{"trailing garbage after address", std::string(s)};
  if (i < 16) {
    if (ellipsis < 0) return AddrError{"address string too short", ""};
    // Moves the fields after :: to the end, last byte first so that none is overwritten before it
    // is moved, then zeroes the gap. For "1::2", i is 4 and ellipsis 2, so n is 12: bytes 2 and 3
    // go to 14 and 15, and 2 to 13 become zero.
    int n = 16 - i;
    for (int j = i - 1; j >= ellipsis; --j) ip[j + n] = ip[j];
    for (int j = ellipsis; j < ellipsis + n; ++j) ip[j] = 0;
  } else if (ellipsis >= 0) {
    return AddrError{"the :: must expand to at least one field of zeros", std::string(s)};
  }
  return Parsed{IPAddr::V6(ip), has_zone};
}

// Parses an address, reporting (not refusing) an IPv6 zone.
std::variant<Parsed, AddrError> ParseAny(std::string_view s) {
  for (char c : s) {
    if (c == '.') {
      std::array<uint8_t, 4> b{};
      if (auto e = ParseV4Fields(s, 0, s.size(), b.data())) return *e;
      return Parsed{IPAddr::V4(b), false};
    }
    if (c == ':') return ParseV6(s);
    if (c == '%') return AddrError{"missing IPv6 address", ""};
  }
  return AddrError{"unable to parse IP", ""};
}

void AppendV4(std::string& out, const uint8_t* b) {
  out += fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

}  // namespace

IPAddr IPAddr::V4(std::array<uint8_t, 4> b) {
  IPAddr a;
  a.bits_ = 32;
  std::copy(b.begin(), b.end(), a.b_.begin());
  return a;
}

IPAddr IPAddr::V6(std::array<uint8_t, 16> b) {
  IPAddr a;
  a.bits_ = 128;
  a.b_ = b;
  return a;
}

Result<IPAddr> IPAddr::Parse(std::string_view s) {
  auto r = ParseAny(s);
  if (auto* e = std::get_if<AddrError>(&r)) return AddrFail(s, *e);
  const Parsed& p = std::get<Parsed>(r);
  // Zones name a local interface; no stored or signed address may carry one.
  if (p.zone) return AddrFail(s, {"IPv6 zones are not supported", ""});
  return p.addr;
}

bool IPAddr::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i)
    if (b_[i] != 0) return false;
  return b_[10] == 0xFF && b_[11] == 0xFF;
}

IPAddr IPAddr::Unmap() const { return Is4In6() ? V4(As4()) : *this; }

std::array<uint8_t, 16> IPAddr::As16() const {
  if (!Is4()) return b_;
  std::array<uint8_t, 16> out{};
  out[10] = out[11] = 0xFF;
  std::copy(b_.begin(), b_.begin() + 4, out.begin() + 12);
  return out;
}

// For an IPv6 address this takes the last four bytes without asking whether it is mapped, so Unmap
// tests Is4In6 first.
std::array<uint8_t, 4> IPAddr::As4() const {
  std::array<uint8_t, 4> out{};
  const uint8_t* src = Is4() ? b_.data() : b_.data() + 12;
  std::copy(src, src + 4, out.begin());
  return out;
}

std::string IPAddr::String() const {
  if (!valid()) return "invalid IP";
  std::string out;
  if (Is4()) {
    AppendV4(out, b_.data());
    return out;
  }
  if (Is4In6()) {
    out = "::ffff:";
    AppendV4(out, b_.data() + 12);
    return out;
  }
  // RFC 5952: the longest run of two or more zero groups (the first of
  // equal runs) becomes "::"; hex digits in lower case without leading zeros.
  auto group = [&](int i) { return uint16_t(b_[2 * i] << 8 | b_[2 * i + 1]); };
  int zs = -1, ze = -1;
  for (int i = 0; i < 8; ++i) {
    int j = i;
    while (j < 8 && group(j) == 0) ++j;
    if (j - i >= 2 && j - i > ze - zs) {
      zs = i;
      ze = j;
    }
  }
  for (int i = 0; i < 8; ++i) {
    if (i == zs) {
      out += "::";
      // Goes on at the group after the run, which needs no colon of its own after the "::"; a run
      // that reaches the end leaves nothing to print. In 2001:db8::1 groups 2 to 6 are zero, so zs
      // is 2, ze is 7 and only group 7 follows.
      i = ze;
      if (i >= 8) break;
    } else if (i > 0) {
      out += ':';
    }
    out += fmt::format("{:x}", group(i));
  }
  return out;
}

bool IPAddr::IsPrivate() const {
  IPAddr a = Unmap();
  if (a.Is4())
    return a.b_[0] == 10 || (a.b_[0] == 172 && (a.b_[1] & 0xF0) == 16) ||
           (a.b_[0] == 192 && a.b_[1] == 168);
  if (a.Is6()) return (a.b_[0] & 0xFE) == 0xFC;
  return false;
}

bool IPAddr::IsLoopback() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[0] == 127;
  if (a.Is6()) {
    for (int i = 0; i < 15; ++i)
      if (a.b_[i] != 0) return false;
    return a.b_[15] == 1;
  }
  return false;
}

bool IPAddr::IsUnspecified() const {
  if (!valid()) return false;
  for (int i = 0; i < BitLen() / 8; ++i)
    if (b_[i] != 0) return false;
  return true;
}

bool IPAddr::IsLinkLocalUnicast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return a.b_[0] == 169 && a.b_[1] == 254;
  if (a.Is6()) return a.b_[0] == 0xFE && (a.b_[1] & 0xC0) == 0x80;
  return false;
}

bool IPAddr::IsMulticast() const {
  IPAddr a = Unmap();
  if (a.Is4()) return (a.b_[0] & 0xF0) == 0xE0;
  if (a.Is6()) return a.b_[0] == 0xFF;
  return false;
}

IPAddr IPAddr::Next() const {
  if (!valid()) return {};
  IPAddr n = *this;
  for (int i = BitLen() / 8 - 1; i >= 0; --i)
    if (++n.b_[i] != 0) return n;
  return {};  // wrapped past the last address
}

Result<IPPrefix> IPPrefix::Parse(std::string_view s) {
  auto fail = [&](const std::string& msg) {
    return Fail("netip.ParsePrefix(" + Quote(s) + "): " + msg);
  };
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return fail("no '/'");
  std::string_view addr_text = s.substr(0, slash);
  auto r = ParseAny(addr_text);
  if (auto* e = std::get_if<AddrError>(&r)) return fail(AddrFail(addr_text, *e).error().text());
  const Parsed& p = std::get<Parsed>(r);
  if (p.zone) return fail("IPv6 zones cannot be present in a prefix");
  std::string_view bits = s.substr(slash + 1);
  // A sign or leading zero is refused, and so is anything but digits.
  if (bits.empty() || (bits.size() > 1 && (bits[0] < '1' || bits[0] > '9')))
    return fail("bad bits after slash: " + Quote(bits));
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return fail("bad bits after slash: " + Quote(bits));
    if (n > 1000) continue;  // already out of range; keep checking the digits
    n = n * 10 + (c - '0');
  }
  if (n > p.addr.BitLen()) return fail("prefix length out of range");
  return IPPrefix(p.addr, n);
}

IPPrefix IPPrefix::Masked() const {
  if (!valid()) return {};
  std::array<uint8_t, 16> b{};
  const int bytes = addr_.BitLen() / 8;
  for (int i = 0; i < bytes; ++i) {
    // The count of top bits of byte i that belong to the prefix. Only the low byte of the shifted
    // 0xFF00 matters: for a /12, byte 1 keeps 4 bits and its mask is 0xF0; a keep of 0 gives 0x00
    // and 8 gives 0xFF.
    int keep = std::clamp(len_ - 8 * i, 0, 8);
    b[i] = static_cast<uint8_t>(addr_.data()[i] & (0xFF00 >> keep));
  }
  if (addr_.Is4()) return IPPrefix(IPAddr::V4({b[0], b[1], b[2], b[3]}), len_);
  return IPPrefix(IPAddr::V6(b), len_);
}

// Families don't mix: an IPv4 prefix doesn't contain a mapped IPv6 address unless the caller
// unmaps it first.
bool IPPrefix::Contains(IPAddr a) const {
  if (!valid() || a.BitLen() != addr_.BitLen()) return false;
  return IPPrefix(a, len_).Masked().Addr() == Masked().Addr();
}

bool IPPrefix::Overlaps(IPPrefix o) const {
  if (!valid() || !o.valid()) return false;
  if (*this == o) return true;
  if (addr_.Is4() != o.addr_.Is4()) return false;
  int min_bits = std::min(len_, o.len_);
  if (min_bits == 0) return true;
  return IPPrefix(addr_, min_bits).Masked() == IPPrefix(o.addr_, min_bits).Masked();
}

bool IPPrefix::ContainsPrefix(IPPrefix o) const {
  return valid() && o.valid() && o.len_ >= len_ && Contains(o.addr_);
}

// Node 0 is the IPv4 root and node 1 the IPv6 root, so the /0 of each family has its own place.
PrefixTrie::PrefixTrie() : nodes_(2) {}

namespace {
// Bit 0 is the top bit of the first byte; bit 10 is read from byte 1, shifted right by 5.
int Bit(const IPAddr& a, int i) { return (a.data()[i / 8] >> (7 - i % 8)) & 1; }
}  // namespace

void PrefixTrie::Insert(IPPrefix p, int32_t slot) {
  if (!p.valid()) return;
  const IPAddr a = p.Masked().Addr();
  int32_t n = a.Is4() ? 0 : 1;
  for (int i = 0; i < p.Bits(); ++i) {
    const int b = Bit(a, i);
    if (nodes_[n].child[b] < 0) {
      nodes_[n].child[b] = static_cast<int32_t>(nodes_.size());
      nodes_.emplace_back();
    }
    n = nodes_[n].child[b];
  }
  if (nodes_[n].slot < 0) ++count_;
  nodes_[n].slot = slot;
  auto same = std::find_if(short_.begin(), short_.end(),
                           [&](const Short& e) { return e.addr == a && e.bits == p.Bits(); });
  if (same != short_.end()) {
    same->slot = slot;
  } else {
    // Keeps the list longest prefix first, which lets Lookup return its first match.
    auto at = std::find_if(short_.begin(), short_.end(),
                           [&](const Short& e) { return e.bits < p.Bits(); });
    short_.insert(at, Short{a, p.Bits(), slot});
  }
}

int32_t PrefixTrie::Find(IPPrefix p) const {
  if (!p.valid()) return -1;
  const IPAddr a = p.Masked().Addr();
  int32_t n = a.Is4() ? 0 : 1;
  for (int i = 0; i < p.Bits() && n >= 0; ++i) n = nodes_[n].child[Bit(a, i)];
  return n < 0 ? -1 : nodes_[n].slot;
}

int32_t PrefixTrie::Lookup(IPAddr a) const {
  if (!a.valid()) return -1;
  if (count_ <= kShort) {
    for (const Short& e : short_) {
      if (e.addr.BitLen() != a.BitLen()) continue;
      // Whole bytes are compared first, then the leading bits of the next: for a /12, one byte and
      // 4 bits. When rest is 0 the next byte isn't read; for a /128 it would lie past the sixteen.
      const int whole = e.bits / 8, rest = e.bits % 8;
      if (std::memcmp(e.addr.data(), a.data(), static_cast<size_t>(whole)) != 0) continue;
      if (rest != 0 && ((a.data()[whole] ^ e.addr.data()[whole]) & (0xff00 >> rest) & 0xff) != 0)
        continue;
      return e.slot;
    }
    return -1;
  }
  int32_t n = a.Is4() ? 0 : 1;
  // Starts from the family's /0, and each deeper slot replaces it, so the longest prefix wins.
  int32_t best = nodes_[n].slot;
  for (int i = 0; i < a.BitLen(); ++i) {
    n = nodes_[n].child[Bit(a, i)];
    if (n < 0) break;
    if (nodes_[n].slot >= 0) best = nodes_[n].slot;
  }
  return best;
}

std::string IPPrefix::String() const {
  if (!valid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(len_);
}

namespace {

// a.b.c.d/len without masking.
IPPrefix P4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int len) {
  return IPPrefix(IPAddr::V4({a, b, c, d}), len);
}

const std::array<IPPrefix, 14> kReservedV4 = {
    P4(0, 0, 0, 0, 8),      P4(10, 0, 0, 0, 8),         P4(127, 0, 0, 0, 8),
    P4(169, 254, 0, 0, 16), P4(172, 16, 0, 0, 12),      P4(192, 0, 0, 0, 29),
    P4(192, 0, 0, 170, 31), P4(192, 0, 2, 0, 24),       P4(192, 168, 0, 0, 16),
    P4(198, 18, 0, 0, 15),  P4(198, 51, 100, 0, 24),    P4(203, 0, 113, 0, 24),
    P4(240, 0, 0, 0, 4),    P4(255, 255, 255, 255, 32),
};
const IPPrefix kSharedV4 = P4(100, 64, 0, 0, 10);
const IPPrefix kMulticastV4 = P4(224, 0, 0, 0, 4);

// The prefix's address with every host bit set; the address need not be masked.
IPAddr LastAddr(IPPrefix p) {
  std::array<uint8_t, 4> b = p.Addr().As4();
  int len = p.Bits();
  for (int i = 0; i < 4; ++i) {
    int keep = len - 8 * i;
    if (keep >= 8) continue;
    uint8_t host = keep <= 0 ? 0xFF : static_cast<uint8_t>(0xFF >> keep);
    b[i] |= host;
  }
  return IPAddr::V4(b);
}

bool InReserved(IPAddr a) {
  for (const IPPrefix& r : kReservedV4)
    if (r.Contains(a)) return true;
  return false;
}

}  // namespace

bool PublicV4(IPPrefix p) {
  if (!p.valid() || !p.Addr().Is4()) return false;
  IPAddr first = p.Addr();
  IPAddr last = LastAddr(p);
  if (InReserved(first) && InReserved(last)) return false;
  if (kSharedV4.Contains(first) && kSharedV4.Contains(last)) return false;
  if (kMulticastV4.Contains(first) && kMulticastV4.Contains(last)) return false;
  return true;
}

// One shared address is enough. Overlaps is false across families, so an IPv6 prefix gives false
// here.
bool TouchesNonPublicV4(IPPrefix p) {
  for (const IPPrefix& r : kReservedV4)
    if (r.Overlaps(p)) return true;
  return kSharedV4.Overlaps(p) || kMulticastV4.Overlaps(p);
}

}  // namespace korvel
