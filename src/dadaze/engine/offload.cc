/*
 * Cuts a large segment read from the device into packets that fit the MTU, and joins consecutive
 * TCP packets back into one large segment. Plan validates the headers and fixes the header length,
 * the payload per piece and the piece count; PieceSize and Cut both rely on it, so the size one
 * reports is the size the other writes. Joiner::Add compares headers and records where payloads
 * lie; Take then rewrites the first packet's headers for the whole and leaves the TCP checksum for
 * the device to finish.
 */
#include "dadaze/engine/offload.h"

#include <algorithm>
#include <cstring>

#include "dadaze/engine/checksum.h"

namespace korvel::dadaze::engine {
namespace {

constexpr uint8_t kTCP = 6, kUDP = 17;
constexpr uint8_t kFin = 0x01, kPsh = 0x08, kAck = 0x10, kCwr = 0x80;

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// The pseudo-header's sum: the addresses, the protocol and the L4 length.
uint32_t Pseudo(const uint8_t* ip, bool v6, uint8_t proto, size_t l4_len) {
  uint32_t acc = v6 ? ChecksumAdd(ip + 8, 32) : ChecksumAdd(ip + 12, 8);
  acc += proto;
  acc += static_cast<uint32_t>(l4_len >> 16) + static_cast<uint32_t>(l4_len & 0xffff);
  return acc;
}

void IPv4Sum(uint8_t* ip, size_t ihl) {
  ip[10] = ip[11] = 0;
  Put16(ip + 10, ChecksumFold(ChecksumAdd(ip, ihl)));
}

// The L4 checksum of a whole packet whose L4 header begins at l4 and
// whose payload from hlen on is copied there from payload meanwhile (hlen
// - l4 is even: the two sums add as one).
void L4Sum(uint8_t* pkt, size_t len, size_t l4, size_t hlen, const uint8_t* payload, bool v6,
           uint8_t proto) {
  uint8_t* sum = pkt + l4 + (proto == kTCP ? 16 : 6);
  sum[0] = sum[1] = 0;
  const uint32_t head = ChecksumAdd(pkt + l4, hlen - l4, Pseudo(pkt, v6, proto, len - l4));
  uint16_t s = ChecksumFold(ChecksumCopy(pkt + hlen, payload, len - hlen, head));
  // In UDP a zero checksum means none was computed; 0xffff is its equal in one's complement.
  if (proto == kUDP && s == 0) s = 0xffff;
  Put16(sum, s);
}

}  // namespace

VnetHdr VnetHdr::Read(const uint8_t* p) {
  VnetHdr h;
  h.flags = p[0];
  h.gso_type = p[1];
  std::memcpy(&h.hdr_len, p + 2, 2);
  std::memcpy(&h.gso_size, p + 4, 2);
  std::memcpy(&h.csum_start, p + 6, 2);
  std::memcpy(&h.csum_offset, p + 8, 2);
  return h;
}

void VnetHdr::Write(uint8_t* p) const {
  p[0] = flags;
  p[1] = gso_type;
  std::memcpy(p + 2, &hdr_len, 2);
  std::memcpy(p + 4, &gso_size, 2);
  std::memcpy(p + 6, &csum_start, 2);
  std::memcpy(p + 8, &csum_offset, 2);
}

namespace {

// Where a segment's headers end and how it is cut.
struct Layout {
  bool v6 = false;
  uint8_t proto = 0;
  // Offsets from the packet's start: ihl ends the IP header, before any IPv6 extension headers, l4
  // begins TCP or UDP, hlen begins the payload. mss is the payload of each piece but the last, n
  // the number of pieces.
  size_t ihl = 0, l4 = 0, hlen = 0, mss = 0, n = 0;
};

bool Plan(const VnetHdr& hdr, std::span<const uint8_t> in, size_t mtu, Layout& l) {
  const size_t len = in.size();
  const uint8_t* p = in.data();
  if (len < 20) return false;
  const uint8_t gso = hdr.gso_type & static_cast<uint8_t>(~VnetHdr::kGsoECN);
  const int version = p[0] >> 4;
  l.v6 = version == 6;
  if (version != 4 && !l.v6) return false;
  if (gso != (l.v6 ? VnetHdr::kGsoTCPv6 : VnetHdr::kGsoTCPv4) && gso != VnetHdr::kGsoUDPL4)
    return false;
  l.proto = gso == VnetHdr::kGsoUDPL4 ? kUDP : kTCP;
  l.ihl = l.v6 ? 40 : static_cast<size_t>(p[0] & 0x0f) * 4;
  // The L4 header follows any IPv6 extension headers, where the checksum
  // starts.
  l.l4 = (hdr.flags & VnetHdr::kNeedsCsum) ? hdr.csum_start : l.ihl;
  if (l.ihl < 20 || l.l4 < l.ihl || l.l4 + 20 > len) return false;
  if (!l.v6 && p[9] != l.proto) return false;
  const size_t l4h = l.proto == kTCP ? static_cast<size_t>(p[l.l4 + 12] >> 4) * 4 : 8;
  l.hlen = l.l4 + l4h;
  // Equality is refused too: hlen equal to len leaves nothing to cut, and hlen equal to mtu would
  // give an mss of 0 and a division by zero below.
  if (l4h < 8 || l.hlen >= len || l.hlen >= mtu) return false;
  l.mss = hdr.gso_size;
  // With 52 header bytes and an MTU of 1300, a gso_size of 1400 drops to 1248; 2000 payload bytes
  // then make 2 pieces, the last of 752.
  if (l.mss == 0 || l.hlen + l.mss > mtu) l.mss = mtu - l.hlen;
  const size_t payload = len - l.hlen;
  l.n = (payload + l.mss - 1) / l.mss;
  // A lone piece may be shorter than mss; this keeps PieceSize exact for it.
  if (l.n == 1) l.mss = payload;
  return true;
}

bool Whole(const VnetHdr& hdr) {
  return (hdr.gso_type & static_cast<uint8_t>(~VnetHdr::kGsoECN)) == VnetHdr::kGsoNone;
}

}  // namespace

bool Complete(const VnetHdr& hdr, std::span<uint8_t> pkt) {
  if (!(hdr.flags & VnetHdr::kNeedsCsum)) return true;
  // The field holds the pseudo-header's sum; the rest is summed onto it.
  const size_t start = hdr.csum_start, at = start + hdr.csum_offset, len = pkt.size();
  uint8_t* p = pkt.data();
  // This also puts start inside the packet, so len - start can't wrap.
  if (at + 2 > len) return false;
  const uint16_t partial = Get16(p + at);
  p[at] = p[at + 1] = 0;
  uint16_t s = ChecksumFold(ChecksumAdd(p + start, len - start, partial));
  if (s == 0 && hdr.csum_offset == 6) s = 0xffff;  // UDP's zero means none
  Put16(p + at, s);
  return true;
}

size_t PieceSize(const VnetHdr& hdr, std::span<const uint8_t> in, size_t mtu) {
  if (Whole(hdr)) return in.size();
  Layout l;
  return Plan(hdr, in, mtu, l) ? l.hlen + l.mss : 0;
}

size_t Cut(const VnetHdr& hdr, std::span<const uint8_t> in, size_t mtu, uint8_t* out, size_t stride,
           size_t max, size_t* lens) {
  const size_t len = in.size();
  if (len < 20 || max == 0) return 0;
  const uint8_t* p = in.data();
  if (Whole(hdr)) {
    if (len > stride) return 0;
    std::memcpy(out, p, len);
    lens[0] = len;
    return Complete(hdr, std::span<uint8_t>(out, len)) ? 1 : 0;
  }
  Layout l;
  // Checked before anything is written, so a segment refused here leaves out and lens untouched.
  if (!Plan(hdr, in, mtu, l) || l.n > max || l.hlen + l.mss > stride) return 0;
  const size_t payload = len - l.hlen;
  const uint32_t seq = l.proto == kTCP ? Get32(p + l.l4 + 4) : 0;
  const uint16_t id = l.v6 ? 0 : Get16(p + 4);
  for (size_t i = 0; i < l.n; ++i) {
    const size_t chunk = std::min(l.mss, payload - i * l.mss);
    uint8_t* o = out + i * stride;
    std::memcpy(o, p, l.hlen);
    const size_t total = l.hlen + chunk;
    if (l.v6) {
      Put16(o + 4, static_cast<uint16_t>(total - 40));
    } else {
      Put16(o + 2, static_cast<uint16_t>(total));
      Put16(o + 4, static_cast<uint16_t>(id + i));
      IPv4Sum(o, l.ihl);
    }
    if (l.proto == kTCP) {
      Put32(o + l.l4 + 4, seq + static_cast<uint32_t>(i * l.mss));
      uint8_t& flags = o[l.l4 + 13];
      // FIN and PSH speak for the end of the data, so they stay on the last piece alone; CWR stays
      // on the first.
      if (i + 1 < l.n) flags &= static_cast<uint8_t>(~(kFin | kPsh));
      if (i > 0) flags &= static_cast<uint8_t>(~kCwr);
    } else {
      Put16(o + l.l4 + 4, static_cast<uint16_t>(total - l.l4));
    }
    // The payload is copied as it is summed.
    L4Sum(o, total, l.l4, l.hlen, p + l.hlen + i * l.mss, l.v6, l.proto);
    lens[i] = total;
  }
  return l.n;
}

// Every test comes before the first change to the joiner or the packet, so a refusal leaves both
// as they were.
bool Joiner::Add(std::span<uint8_t> pkt) {
  const size_t len = pkt.size();
  if (len < 40) return false;
  uint8_t* p = pkt.data();
  const int version = p[0] >> 4;
  const bool v6 = version == 6;
  size_t ihl = 0;
  if (v6) {
    if (p[6] != kTCP || Get16(p + 4) + size_t{40} != len) return false;
    ihl = 40;
  } else {
    // No options, no fragment, the whole packet.
    if (version != 4 || (p[0] & 0x0f) != 5 || p[9] != kTCP || Get16(p + 2) != len ||
        (Get16(p + 6) & 0x3fff) != 0)
      return false;
    ihl = 20;
  }
  const size_t thl = static_cast<size_t>(p[ihl + 12] >> 4) * 4;
  const size_t hlen = ihl + thl;
  if (thl < 20 || hlen >= len) return false;
  const uint8_t flags = p[ihl + 13];
  // ACK must be set and PSH is the one other flag let through, so SYN, FIN, RST, URG, ECE and CWR
  // keep a packet out.
  if ((flags & static_cast<uint8_t>(~kPsh)) != kAck) return false;
  const size_t payload = len - hlen;
  const uint32_t seq = Get32(p + ihl + 4);
  if (count_ == 0) {
    first_ = p;
    // Slot 0 is kept for the virtio-net header that Take writes. The first packet goes in whole,
    // later ones without their headers.
    parts_[1] = pkt;
    count_ = 1;
    len_ = len;
    v6_ = v6;
    ip_len_ = ihl;
    hdr_len_ = hlen;
    seg_ = payload;
    next_seq_ = seq + static_cast<uint32_t>(payload);
    last_short_ = (flags & kPsh) != 0;  // a push ends the segment
    return true;
  }
  // seg_ is the first packet's payload, the size the segment will be cut at, so nothing larger may
  // follow. count_ + 2 is the header, the packets held and this one: at most 63 packets fit.
  if (v6 != v6_ || hlen != hdr_len_ || last_short_ || payload > seg_ || seq != next_seq_ ||
      len_ + payload > kMax || count_ + 2 > kMaxParts)
    return false;
  // The same IP header but for length, id and checksum; the same TCP
  // header but for the sequence number, the checksum and a push.
  const uint8_t* seg = first_;
  if (v6) {
    if (std::memcmp(seg, p, 4) != 0 || std::memcmp(seg + 6, p + 6, 34) != 0) return false;
  } else {
    if (std::memcmp(seg, p, 2) != 0 || std::memcmp(seg + 6, p + 6, 4) != 0 ||
        std::memcmp(seg + 12, p + 12, 8) != 0)
      return false;
  }
  const uint8_t* t = seg + ihl;
  const uint8_t* u = p + ihl;
  // Compares ports, acknowledgement, header length, flags but PSH, window, urgent pointer and
  // options, so differing timestamps also stop a join.
  if (std::memcmp(t, u, 4) != 0 || std::memcmp(t + 8, u + 8, 5) != 0 ||
      (t[13] & static_cast<uint8_t>(~kPsh)) != (u[13] & static_cast<uint8_t>(~kPsh)) ||
      std::memcmp(t + 14, u + 14, 2) != 0 || std::memcmp(t + 18, u + 18, thl - 18) != 0)
    return false;
  parts_[count_ + 1] = pkt.subspan(hlen);
  len_ += payload;
  ++count_;
  next_seq_ += static_cast<uint32_t>(payload);
  // Segments are cut at one fixed size, so a shorter piece can only be the last.
  if (payload < seg_) last_short_ = true;
  if (flags & kPsh) {
    // The push moves to the one header that survives. Its checksum goes stale here, but count_ is
    // now at least 2, so Take writes a new one.
    first_[ihl + 13] |= kPsh;
    last_short_ = true;
  }
  return true;
}

std::span<const Joiner::Part> Joiner::Take() {
  VnetHdr h;
  // A lone packet skips this: the virtio-net header goes out zeroed and the packet's own checksums
  // stand.
  if (count_ > 1) {
    uint8_t* seg = first_;
    if (v6_) {
      Put16(seg + 4, static_cast<uint16_t>(len_ - 40));
    } else {
      Put16(seg + 2, static_cast<uint16_t>(len_));
      IPv4Sum(seg, ip_len_);
    }
    // The device completes the checksum from the pseudo-header's sum.
    const size_t l4_len = len_ - ip_len_;
    // ChecksumFold returns the complement, so ~ restores the plain sum, which is also what
    // Complete expects to find in the field.
    Put16(seg + ip_len_ + 16, static_cast<uint16_t>(~ChecksumFold(Pseudo(seg, v6_, kTCP, l4_len))));
    h.flags = VnetHdr::kNeedsCsum;
    h.gso_type = v6_ ? VnetHdr::kGsoTCPv6 : VnetHdr::kGsoTCPv4;
    h.hdr_len = static_cast<uint16_t>(hdr_len_);
    h.gso_size = static_cast<uint16_t>(seg_);
    h.csum_start = static_cast<uint16_t>(ip_len_);
    h.csum_offset = 16;
  }
  h.Write(vnet_);
  parts_[0] = Part(vnet_, VnetHdr::kSize);
  const size_t n = count_ + 1;
  // parts_ keeps its contents, so the returned span outlives this reset; the remaining fields are
  // set again by the next first Add.
  count_ = 0;
  len_ = 0;
  first_ = nullptr;
  return {parts_, n};
}

std::vector<uint8_t> Gather(std::span<const Joiner::Part> parts) {
  size_t n = 0;
  for (const Joiner::Part& p : parts) n += p.size();
  std::vector<uint8_t> out;
  out.reserve(n);
  for (const Joiner::Part& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace korvel::dadaze::engine
