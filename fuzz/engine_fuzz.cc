// Feeds outside bytes to the overlay engine's wire readers. The first byte
// picks the reader: 0 a datagram (header, then the first or second
// handshake message by its type), 1 a lighthouse message, 2 a relay
// control message. A header reads back as written; a first message that
// parses parses again as BuildMsg1 writes it, and is answered; one that
// carries the harness's initiator key completes the handshake with both
// sides holding the same keys; a second message is opened against the
// harness's fixed first message. Lighthouse and relay messages decode
// again as they encode.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "dadaze/engine/wire.h"
#include "engine_keys.h"
#include "harness.h"

namespace {

using namespace korvel;
using namespace korvel::dadaze::engine;
namespace keys = korvel::fuzz::engine_keys;

bool Same(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

void FirstMessage(std::span<const uint8_t> pkt) {
  Result<wire::Msg1> m1 = wire::ParseMsg1(pkt);
  if (!m1) return;
  const Bytes again = wire::BuildMsg1(m1->initiator_index, m1->ephemeral, m1->cert);
  Result<wire::Msg1> back = wire::ParseMsg1(again);
  if (!back || back->initiator_index != m1->initiator_index ||
      !Same(back->ephemeral, m1->ephemeral) || !Same(back->cert, m1->cert))
    __builtin_trap();
  fuzz::Reached("engine msg1 round trip");
  Result<wire::Reply> reply = wire::Respond(
      pkt, *m1, keys::kResponderIndex, keys::ResponderEphemeral(), keys::ResponderStatic(),
      keys::ResponderCert(), keys::InitiatorStatic().Public().Raw());
  if (!reply) return;
  fuzz::Reached("engine msg1 answered");
  if (!Same(m1->ephemeral, keys::InitiatorEphemeral().Public().Raw())) return;
  // Our own initiator's message: the answer must complete it.
  Result<wire::Msg2> m2 = wire::ParseMsg2(reply->msg2);
  if (!m2 || m2->initiator_index != m1->initiator_index) __builtin_trap();
  Result<Bytes> cert = wire::OpenMsg2Cert(pkt, reply->msg2, *m2, keys::InitiatorEphemeral());
  if (!cert || *cert != keys::ResponderCert()) __builtin_trap();
  Result<wire::SessionKeys> k =
      wire::FinishInitiator(pkt, reply->msg2, *m2, keys::InitiatorEphemeral(),
                            keys::InitiatorStatic(), keys::ResponderStatic().Public().Raw());
  if (!k || k->i2r != reply->keys.i2r || k->r2i != reply->keys.r2i) __builtin_trap();
  fuzz::Reached("engine handshake agreed");
}

void SecondMessage(std::span<const uint8_t> pkt) {
  Result<wire::Msg2> m2 = wire::ParseMsg2(pkt);
  if (!m2) return;
  fuzz::Reached("engine msg2 parsed");
  Result<Bytes> cert = wire::OpenMsg2Cert(keys::FixedMsg1(), pkt, *m2, keys::InitiatorEphemeral());
  if (!cert) return;
  fuzz::Reached("engine msg2 opened");
  if (wire::FinishInitiator(keys::FixedMsg1(), pkt, *m2, keys::InitiatorEphemeral(),
                            keys::InitiatorStatic(), keys::ResponderStatic().Public().Raw()))
    fuzz::Reached("engine msg2 confirmed");
}

void Datagram(std::span<const uint8_t> pkt) {
  std::optional<wire::Header> h = wire::ReadHeader(pkt);
  if (!h) return;
  uint8_t out[wire::kHeaderSize];
  wire::PutHeader(out, *h);
  if (std::memcmp(out, pkt.data(), wire::kHeaderSize) != 0) __builtin_trap();
  if (h->type == wire::kHandshake1) FirstMessage(pkt);
  if (h->type == wire::kHandshake2) SecondMessage(pkt);
}

// At most this many entries of a list survive encoding.
constexpr size_t kMaxList = 32;
template <class T>
void Cut(std::vector<T>& l) {
  if (l.size() > kMaxList) l.resize(kMaxList);
}

void Lighthouse(std::span<const uint8_t> b) {
  Result<wire::LighthouseMsg> m = wire::DecodeLighthouse(b);
  if (!m) return;
  Result<wire::LighthouseMsg> back = wire::DecodeLighthouse(wire::EncodeLighthouse(*m));
  Cut(m->record.vpn);
  Cut(m->record.underlay);
  Cut(m->record.relays);
  if (!back || !(*back == *m)) __builtin_trap();
  fuzz::Reached("lighthouse round trip");
}

void Relay(std::span<const uint8_t> b) {
  Result<wire::RelayControl> m = wire::DecodeRelayControl(b);
  if (!m) return;
  Result<wire::RelayControl> back = wire::DecodeRelayControl(wire::EncodeRelayControl(*m));
  if (!back || !(*back == *m)) __builtin_trap();
  fuzz::Reached("relay round trip");
}

}  // namespace

KORVEL_FUZZ_TARGET(engine) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  switch (data[0]) {
    case 0:
      Datagram(in);
      break;
    case 1:
      Lighthouse(in);
      break;
    case 2:
      Relay(in);
      break;
    default:
      break;
  }
  return 0;
}
