// Feeds outside bytes to the overlay engine's wire readers. The first byte
// picks the reader: 0 a datagram (header, then the first or second
// handshake message by its type, or a data datagram under the harness's
// tunnel key), 1 a lighthouse message, 2 a relay control message, 3 a run
// of data frames that the harness seals as the engine does and then
// receives through the replay window. A header reads back as written; a
// first message that parses parses again as BuildMsg1 writes it, and is
// answered; one that carries the harness's initiator key completes the
// handshake with both sides holding the same keys; a second message is
// opened against the harness's fixed first message. Lighthouse and relay
// messages decode again as they encode. A data frame is taken by the
// window exactly when a plain record of the counters seen takes it (new,
// and not more than 1,023 behind the highest), opens to the payload it was
// sealed from, is refused when it comes again or when any byte of it is
// changed; its payload is read as its subtype says (an overlay packet, a
// lighthouse or relay message, a relayed datagram).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <span>

#include "dadaze/engine/firewall.h"
#include "dadaze/engine/hostmap.h"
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

void Datagram(std::span<const uint8_t> pkt, bool inner = false);

// An opened data datagram's payload, as the engine reads its subtype.
void Payload(uint8_t sub, std::span<const uint8_t> payload, bool inner) {
  switch (sub) {
    case wire::kMessage: {
      Packet p;
      bool any = false;
      for (bool incoming : {true, false})
        if (ParsePacket(payload, incoming, p)) {
          if (PacketText(p).empty()) __builtin_trap();
          any = true;
        }
      if (any) fuzz::Reached("engine data packet read");
      break;
    }
    case wire::kLighthouse:
      Lighthouse(payload);
      break;
    case wire::kRelayControl:
      Relay(payload);
      break;
    case wire::kRelayed:
      // The relay id, then a datagram for the peer behind the relay; a
      // relay never forwards a relayed frame again.
      if (!inner && payload.size() >= wire::kRelayIdSize)
        Datagram(payload.subspan(wire::kRelayIdSize), true);
      break;
    default:
      break;
  }
}

void Datagram(std::span<const uint8_t> pkt, bool inner) {
  std::optional<wire::Header> h = wire::ReadHeader(pkt);
  if (!h) return;
  uint8_t out[wire::kHeaderSize];
  wire::PutHeader(out, *h);
  if (std::memcmp(out, pkt.data(), wire::kHeaderSize) != 0) __builtin_trap();
  if (h->type == wire::kHandshake1) FirstMessage(pkt);
  if (h->type == wire::kHandshake2) SecondMessage(pkt);
  if (h->type == wire::kData) {
    Bytes dg(pkt.begin(), pkt.end());
    if (!wire::OpenData(keys::DataKey(), dg)) return;
    fuzz::Reached("engine data datagram opened");
    Payload(h->subtype,
            std::span<const uint8_t>(dg).subspan(wire::kHeaderSize,
                                                 dg.size() - wire::kHeaderSize - wire::kTagSize),
            inner);
  }
}

// At most this many frames of one input are sealed and received.
constexpr size_t kMaxFrames = 64;

void DataFrames(std::span<const uint8_t> in) {
  ReplayWindow window;
  std::set<uint64_t> seen;  // the plain record the window must agree with
  for (size_t n = 0; n < kMaxFrames && in.size() >= 11; ++n) {
    uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = counter << 8 | in[i];
    const uint8_t sub = in[8];
    const size_t len = std::min<size_t>(size_t{in[9]} << 8 | in[10], in.size() - 11);
    const std::span<const uint8_t> payload = in.subspan(11, len);
    in = in.subspan(11 + len);

    Bytes dg(wire::kHeaderSize + len + wire::kTagSize);
    std::copy(payload.begin(), payload.end(), dg.begin() + wire::kHeaderSize);
    const wire::Header h{
        .type = wire::kData, .subtype = sub, .index = keys::kResponderIndex, .counter = counter};
    if (!wire::SealData(keys::DataKey(), h, dg.data(), len)) __builtin_trap();

    std::optional<wire::Header> got = wire::ReadHeader(dg);
    if (!got || got->type != wire::kData || got->subtype != sub || got->counter != counter ||
        got->index != keys::kResponderIndex)
      __builtin_trap();
    const uint64_t top = seen.empty() ? 0 : *seen.rbegin();
    const bool fresh = counter != 0 && !seen.contains(counter) &&
                       (counter > top || top - counter < ReplayWindow::kSize);
    if (window.Check(counter) != fresh) __builtin_trap();
    if (!fresh) {
      fuzz::Reached("engine data replay refused");
      continue;
    }
    // Any byte changed, header or body, and the datagram no longer opens.
    Bytes forged = dg;
    forged[counter % forged.size()] ^= 0x01;
    if (wire::OpenData(keys::DataKey(), forged)) __builtin_trap();
    if (!wire::OpenData(keys::DataKey(), dg)) __builtin_trap();
    if (!std::equal(payload.begin(), payload.end(), dg.begin() + wire::kHeaderSize))
      __builtin_trap();
    if (!window.Update(counter) || window.Check(counter)) __builtin_trap();
    seen.insert(counter);
    fuzz::Reached("engine data frame opened");
    Payload(sub, std::span<const uint8_t>(dg).subspan(wire::kHeaderSize, len), false);
  }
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
    case 3:
      DataFrames(in);
      break;
    default:
      break;
  }
  return 0;
}
