// IP addresses and prefixes: parsing, canonical text (RFC 5952 for IPv6,
// dotted quad for IPv4), masking, containment and overlap. An IPv4 address
// and its IPv4-mapped IPv6 form are different values unless Unmap()ed.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel {

class IPAddr {
 public:
  IPAddr() = default;  // the invalid address
  static IPAddr V4(std::array<uint8_t, 4> b);
  static IPAddr V6(std::array<uint8_t, 16> b);
  // Accepts dotted quad (no leading zeros) or IPv6 text (with an embedded
  // dotted quad allowed; zones refused). Error: ParseAddr("x"): <why>.
  static Result<IPAddr> Parse(std::string_view s);

  bool valid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;   // ::ffff:a.b.c.d
  IPAddr Unmap() const;  // the IPv4 address of an IPv4-mapped one, else itself
  int BitLen() const { return bits_; }
  // 4 or 16 bytes.
  std::array<uint8_t, 16> As16() const;  // IPv4 as ::ffff:a.b.c.d
  std::array<uint8_t, 4> As4() const;    // only for Is4()/Is4In6()
  const uint8_t* data() const { return b_.data(); }
  std::string String() const;  // "invalid IP" when !valid()
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsLoopback() const;
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsMulticast() const;
  IPAddr Next() const;  // the following address (invalid past the end)

  auto operator<=>(const IPAddr&) const = default;

 private:
  uint8_t bits_ = 0;             // 0 invalid, 32, 128
  std::array<uint8_t, 16> b_{};  // IPv4 in the first 4 bytes
};

class IPPrefix {
 public:
  IPPrefix() = default;
  IPPrefix(IPAddr a, int len) : addr_(a), len_(len) {}
  // "10.0.0.0/8", "fd00::/48"; host bits may be set (use Masked()).
  // Error: netip.ParsePrefix("x"): <why>.
  static Result<IPPrefix> Parse(std::string_view s);

  bool valid() const { return addr_.valid() && len_ >= 0 && len_ <= addr_.BitLen(); }
  IPAddr Addr() const { return addr_; }
  int Bits() const { return len_; }
  IPPrefix Masked() const;
  bool IsCanonical() const { return Masked() == *this; }
  bool Contains(IPAddr a) const;  // same family only
  bool Overlaps(IPPrefix o) const;
  // True iff o lies wholly inside this prefix (same family).
  bool ContainsPrefix(IPPrefix o) const;
  std::string String() const;  // "10.0.0.0/8"

  auto operator<=>(const IPPrefix&) const = default;

 private:
  IPAddr addr_;
  int len_ = -1;
};

// Longest-prefix match over a set of prefixes of both families: a binary
// trie per family whose nodes live in one vector, so a lookup walks at most
// 32 or 128 nodes and allocates nothing; a table of a few prefixes (the
// usual case: a certificate's networks) is scanned longest first instead,
// a few byte compares where the walk would take one step per bit. An IPv4 address matches only IPv4
// prefixes (Unmap() a mapped one first). Not synchronised: readers may share
// a table nobody changes; a writer needs it alone.
class PrefixTrie {
 public:
  PrefixTrie();
  // Puts slot under p (masked first); replaces the slot of an equal prefix.
  // An invalid prefix is ignored.
  void Insert(IPPrefix p, int32_t slot);
  // The slot of the longest prefix holding a, or -1.
  int32_t Lookup(IPAddr a) const;
  // The slot of exactly p (masked), or -1.
  int32_t Find(IPPrefix p) const;
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

 private:
  struct Node {
    int32_t child[2] = {-1, -1};
    int32_t slot = -1;
  };
  struct Short {  // one prefix of a small table
    IPAddr addr;  // masked
    int bits;
    int32_t slot;
  };
  static constexpr size_t kShort = 8;
  std::vector<Node> nodes_;   // [0] the IPv4 root, [1] the IPv6 root
  std::vector<Short> short_;  // longest first, while count_ <= kShort
  size_t count_ = 0;
};

// A PrefixTrie that maps each prefix to a value of T.
template <class T>
class PrefixTable {
 public:
  // Sets the value of p (masked); replaces the value of an equal prefix.
  void Insert(IPPrefix p, T v) {
    if (!p.valid()) return;
    if (const int32_t old = trie_.Find(p); old >= 0) {
      values_[static_cast<size_t>(old)].v = std::move(v);
      return;
    }
    trie_.Insert(p, static_cast<int32_t>(values_.size()));
    values_.push_back(Slot{std::move(v)});
    prefixes_.push_back(p.Masked());
  }
  // The value of the longest prefix holding a, or null.
  const T* Lookup(IPAddr a) const {
    const int32_t s = trie_.Lookup(a);
    return s < 0 ? nullptr : &values_[static_cast<size_t>(s)].v;
  }
  bool Contains(IPAddr a) const { return trie_.Lookup(a) >= 0; }
  bool empty() const { return values_.empty(); }
  size_t size() const { return values_.size(); }
  // The prefixes (masked) in the order first inserted.
  const std::vector<IPPrefix>& Prefixes() const { return prefixes_; }

 private:
  struct Slot {  // so that T = bool is no bit vector: Lookup points at values
    T v;
  };
  PrefixTrie trie_;
  std::vector<Slot> values_;
  std::vector<IPPrefix> prefixes_;
};

// Public IPv4 address space, judged against one table of reserved ranges
// (this network, private, loopback, link-local, IETF assignments,
// documentation, benchmarking, future use, broadcast) and, apart from it,
// shared address space 100.64.0.0/10 and multicast 224.0.0.0/4. Pure
// functions over read-only tables: safe from any thread.

// True iff the IPv4 prefix p counts as public: false only when both its first
// and its last address lie in reserved space (any rows of the reserved table,
// or both inside 100.64.0.0/10, or both inside 224.0.0.0/4). A prefix that only
// begins or only ends in reserved space is public. An invalid or IPv6 prefix
// is never public.
bool PublicV4(IPPrefix p);

// True iff p overlaps any of that space at all: a row of the reserved table,
// shared address space or multicast (the stricter reading, for prefixes that
// must lie wholly in public space).
bool TouchesNonPublicV4(IPPrefix p);

}  // namespace korvel
