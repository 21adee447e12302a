// The kernel's offloads on the overlay device, done in the engine: a tun
// device with a virtio-net header hands up large TCP (and UDP) segments
// whose checksums are left to us, and takes large TCP segments down. Cut
// turns one such read into the packets of the tunnel's MTU that travel,
// each a whole IP packet with its checksums, exactly as the kernel would
// have sent them one by one; Joiner does the reverse for packets of one
// TCP flow that arrive together. Pure functions over bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace korvel::dadaze::engine {

// The virtio-net header's fields (10 bytes on the device, host order).
struct VnetHdr {
  static constexpr size_t kSize = 10;
  static constexpr uint8_t kNeedsCsum = 1;
  static constexpr uint8_t kGsoNone = 0, kGsoTCPv4 = 1, kGsoUDP = 3, kGsoTCPv6 = 4, kGsoUDPL4 = 5;
  static constexpr uint8_t kGsoECN = 0x80;
  uint8_t flags = 0;
  uint8_t gso_type = kGsoNone;
  uint16_t hdr_len = 0;
  uint16_t gso_size = 0;
  uint16_t csum_start = 0;
  uint16_t csum_offset = 0;

  static VnetHdr Read(const uint8_t* p);
  void Write(uint8_t* p) const;
};

// Completes the checksum of a whole packet in place where hdr asks for
// that; false when the offsets don't lie inside it.
bool Complete(const VnetHdr& hdr, std::span<uint8_t> pkt);

// The length of every piece Cut makes of in but the last (which may be
// shorter), or 0 when Cut would refuse it.
size_t PieceSize(const VnetHdr& hdr, std::span<const uint8_t> in, size_t mtu);

// Cuts the packet in (read with hdr) into packets of at most mtu bytes:
// packet i goes to out + i * stride, its length to lens[i]; at most max of
// them. A packet that needs no cutting is copied whole, its checksum
// completed when hdr asks for that. The count, or 0 when in is no packet
// that can be cut so (a damaged header, too many pieces, a piece that
// would not fit stride).
size_t Cut(const VnetHdr& hdr, std::span<const uint8_t> in, size_t mtu, uint8_t* out, size_t stride,
           size_t max, size_t* lens);

// Joins TCP packets of one flow that follow each other in sequence into
// one large segment with its virtio-net header, for one device write.
// Add a packet at a time; a packet that doesn't continue the segment
// (another flow, a gap, other flags, a different size before it, a full
// segment) is refused, and the caller writes what is held and starts anew
// with it. Nothing is copied: the segment is handed to the device as parts
// that point where the packets lie, so each packet must stay there,
// unchanged but for what the joiner itself changes in the first one's
// headers, until Take's parts are written.
class Joiner {
 public:
  static constexpr size_t kMax = 65535;
  // The header, the first packet and the others' payloads: a segment of
  // kMax bytes cut at a 1,300-byte MTU takes about 50.
  static constexpr size_t kMaxParts = 64;
  using Part = std::span<const uint8_t>;

  Joiner() = default;
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

  // Takes pkt (a whole IPv4 or IPv6 packet) into the segment; false when
  // it can't go there (then nothing was taken).
  bool Add(std::span<uint8_t> pkt);
  bool Empty() const { return count_ == 0; }
  size_t Count() const { return count_; }
  // The parts of the segment, in order: its header, the first packet (its
  // header fields and the pseudo-header sum set for the whole segment),
  // then each later packet's payload where it lies. It empties the joiner.
  // With one packet only they are an empty header and that packet,
  // unchanged. Valid until the next Add.
  std::span<const Part> Take();

 private:
  uint8_t vnet_[VnetHdr::kSize] = {};
  Part parts_[kMaxParts];
  uint8_t* first_ = nullptr;  // the first packet, whose headers become the segment's
  size_t count_ = 0;
  size_t len_ = 0;  // bytes of the segment after the header
  size_t ip_len_ = 0, hdr_len_ = 0, seg_ = 0;
  uint32_t next_seq_ = 0;
  bool v6_ = false;
  bool last_short_ = false;
};

// The bytes of parts one after the other (a device that can't write parts
// as they lie copies them so).
std::vector<uint8_t> Gather(std::span<const Joiner::Part> parts);

}  // namespace korvel::dadaze::engine
