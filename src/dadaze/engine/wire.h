// The engine's datagrams and handshake as engine.h describes them: header
// codec, nonces, the two handshake messages with their key schedule, and
// the lighthouse and relay messages carried inside tunnels. Pure functions
// over bytes; safe from any thread (a cipher context only from one at a
// time). The packet path uses only the header, nonce and data sealing
// helpers, which never allocate.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ip.h"
#include "crypto/key.h"
#include "dadaze/engine/addr.h"

namespace korvel::crypto {
class AesGcm;
}

namespace korvel::dadaze::engine::wire {

inline constexpr uint8_t kVersion = 1;
inline constexpr size_t kHeaderSize = 16;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;
// A relayed frame's payload begins with the relay id.
inline constexpr size_t kRelayIdSize = 4;

enum Type : uint8_t { kHandshake1 = 1, kHandshake2 = 2, kData = 3, kPunch = 4 };
enum Sub : uint8_t {
  kMessage = 0,
  kConfirm = 1,
  kTestRequest = 2,
  kTestReply = 3,
  kClose = 4,
  kLighthouse = 5,
  kRelayControl = 6,
  kRelayed = 7,
};

struct Header {
  uint8_t version = kVersion;
  uint8_t type = 0;
  uint8_t subtype = 0;
  uint32_t index = 0;
  uint64_t counter = 0;
};

// Big-endian 32-bit fields.
inline void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Writes the 16 header bytes at out.
void PutHeader(uint8_t* out, const Header& h);
// The header of a datagram of at least 16 bytes with version 1 and a zero
// reserved byte; nullopt otherwise.
std::optional<Header> ReadHeader(std::span<const uint8_t> pkt);
// The AES-GCM nonce of a data packet: four zero bytes, then the counter.
std::array<uint8_t, 12> Nonce(uint64_t counter);
// Seals a data datagram in place: dg has room for the header, then holds
// the len payload bytes, then room for the tag. The header h is written
// and authenticated, the payload encrypted under the counter's nonce.
// False only when the cipher fails.
bool SealData(crypto::AesGcm& key, const Header& h, uint8_t* dg, size_t len);
// Opens a data datagram (header, ciphertext, tag) in place under the
// nonce of the counter its header carries: the payload then sits right
// after the header. False when it is too short or its tag doesn't verify.
bool OpenData(crypto::AesGcm& key, std::span<uint8_t> dg);

// The two directions' keys of one tunnel, cleared when the value ends.
struct SessionKeys {
  Bytes i2r, r2i;
  SessionKeys() = default;
  SessionKeys(SessionKeys&&) = default;
  SessionKeys& operator=(SessionKeys&&) = default;
  ~SessionKeys();
};

// The first message, parsed in place (spans into the datagram).
struct Msg1 {
  uint32_t initiator_index = 0;
  std::span<const uint8_t> ephemeral;
  std::span<const uint8_t> cert;
};
Bytes BuildMsg1(uint32_t initiator_index, std::span<const uint8_t> ephemeral_pub,
                std::span<const uint8_t> cert);
Result<Msg1> ParseMsg1(std::span<const uint8_t> pkt);

struct Reply {
  Bytes msg2;
  SessionKeys keys;
};
// The responder's answer to msg1 (whose initiator certificate has been
// verified and carries the X25519 key initiator_static), under its fresh
// index and ephemeral key.
Result<Reply> Respond(std::span<const uint8_t> msg1, const Msg1& m1, uint32_t responder_index,
                      const crypto::PrivateKey& ephemeral, const crypto::PrivateKey& static_key,
                      std::span<const uint8_t> own_cert, std::span<const uint8_t> initiator_static);

struct Msg2 {
  uint32_t initiator_index = 0;  // the header's index
  uint32_t responder_index = 0;
  std::span<const uint8_t> ephemeral;
  std::span<const uint8_t> sealed_cert;
  std::span<const uint8_t> confirm;
};
Result<Msg2> ParseMsg2(std::span<const uint8_t> pkt);
// The responder's certificate out of msg2, for the initiator that sent
// msg1 with the ephemeral key given.
Result<Bytes> OpenMsg2Cert(std::span<const uint8_t> msg1, std::span<const uint8_t> msg2,
                           const Msg2& m2, const crypto::PrivateKey& ephemeral);
// The keys, once the responder's certificate (with its X25519 key) is
// verified: fails when the confirmation tag is not the responder's.
Result<SessionKeys> FinishInitiator(std::span<const uint8_t> msg1, std::span<const uint8_t> msg2,
                                    const Msg2& m2, const crypto::PrivateKey& ephemeral,
                                    const crypto::PrivateKey& static_key,
                                    std::span<const uint8_t> responder_static);

// What a host says about itself to a lighthouse, and what a lighthouse
// says about a host.
struct HostRecord {
  std::vector<IPAddr> vpn;
  std::vector<AddrPort> underlay;
  std::vector<IPAddr> relays;
  bool operator==(const HostRecord&) const = default;
};
enum LighthouseKind : uint8_t { kUpdate = 1, kQuery = 2, kReply = 3, kPunchNotify = 4 };
struct LighthouseMsg {
  uint8_t kind = kUpdate;
  IPAddr query;       // kQuery
  HostRecord record;  // the others
  bool operator==(const LighthouseMsg&) const = default;
};
// At most 32 entries per list; more are cut.
Bytes EncodeLighthouse(const LighthouseMsg& m);
Result<LighthouseMsg> DecodeLighthouse(std::span<const uint8_t> b);

enum RelayKind : uint8_t { kRelayRequest = 1, kRelayResponse = 2, kRelayRefuse = 3 };
struct RelayControl {
  uint8_t kind = kRelayRequest;
  uint32_t id_a = 0;
  uint32_t id_b = 0;
  IPAddr from;
  IPAddr target;
  bool operator==(const RelayControl&) const = default;
};
Bytes EncodeRelayControl(const RelayControl& m);
Result<RelayControl> DecodeRelayControl(std::span<const uint8_t> b);

}  // namespace korvel::dadaze::engine::wire
