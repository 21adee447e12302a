// A second reading of the engine's wire format and handshake, written from
// the description in engine.h alone and sharing no code with the engine's
// own (wire.h): a peer with its own UDP socket on loopback that handshakes
// with an engine as initiator or responder and seals and opens data
// packets. The tests check the format with it; the benchmark plays many
// peers with it. One thread at a time per WirePeer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "crypto/aead.h"
#include "dadaze/engine/addr.h"

namespace korvel::dadaze::engine::testing {

// A certificate (strict encoding) and its X25519 private key.
struct Identity {
  Bytes cert;
  Bytes priv;
};

struct Session {
  uint32_t my_index = 0;
  uint32_t peer_index = 0;
  Bytes send_key, recv_key;
  uint64_t send_counter = 0;
  Bytes peer_cert;
  AddrPort peer;
  std::shared_ptr<crypto::AesGcm> send_gcm;  // made by the first SealInto
};

struct Opened {
  uint8_t type = 0, subtype = 0;
  uint32_t index = 0;
  uint64_t counter = 0;
  Bytes payload;
};

class WirePeer {
 public:
  // A socket on 127.0.0.1 and any free port, or on the IPv4 address and
  // port given (a namespace's own address, another loopback address).
  static Result<std::unique_ptr<WirePeer>> Open(const char* ipv4 = "127.0.0.1", uint16_t port = 0);
  ~WirePeer();
  uint16_t Port() const { return port_; }

  // As initiator: first message to `to`, the answer checked (its
  // confirmation, its certificate's key), the confirm packet sent.
  Result<Session> Initiate(const Identity& id, const AddrPort& to, int timeout_ms = 2000);
  // The first message of the last Initiate, as sent.
  const Bytes& LastMsg1() const { return last_msg1_; }
  // As responder: waits for a first message, answers it; the session's
  // data flows once the engine's confirm arrives.
  Result<Session> Respond(const Identity& id, int timeout_ms = 2000);

  // A data datagram of subtype sub under s's send key (its next counter).
  Bytes Seal(Session& s, uint8_t sub, std::span<const uint8_t> payload);
  // The same into out (payload + 32 bytes), keeping the key's context in
  // the session: for senders that must not be the slower side.
  size_t SealInto(Session& s, uint8_t sub, std::span<const uint8_t> payload,
                  std::span<uint8_t> out);
  // Opens a data datagram under s's receive key (no replay window: the
  // tests look at counters themselves).
  Result<Opened> OpenData(const Session& s, std::span<const uint8_t> dg);

  Status Send(const AddrPort& to, std::span<const uint8_t> dg);
  // The next datagram, or an error after timeout_ms.
  Result<Bytes> Recv(int timeout_ms, AddrPort* from = nullptr);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  Bytes last_msg1_;
};

}  // namespace korvel::dadaze::engine::testing
