/*
 * Lays out headers, handshake messages and control messages as big-endian bytes, and derives the
 * tunnel keys on both ends. The initiator sends what BuildMsg1 returns, the responder runs
 * ParseMsg1 and then Respond, and the initiator ends with ParseMsg2, OpenMsg2Cert and
 * FinishInitiator. Both ends hash the raw messages, so the exact bytes must be kept until the keys
 * exist. No state is held between calls: indexes, counters and ephemeral keys come from the
 * caller. Lighthouse and relay messages are read through Reader, which remembers a failure so that
 * decoders check once at the end.
 */
#include "dadaze/engine/wire.h"

#include <fmt/format.h>

#include <cstring>
#include <string_view>

#include "base/sha256.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/secret.h"
#include "crypto/x25519.h"

namespace korvel::dadaze::engine::wire {
namespace {

constexpr std::string_view kSalt = "korvel dadaze v1";
constexpr size_t kPubSize = 32;
constexpr size_t kMsg1Fixed = kHeaderSize + 4 + kPubSize + 2;
constexpr size_t kMsg2Fixed = kHeaderSize + 4 + kPubSize + 2;
// Used for the certificate seal and the confirmation tag. GCM needs a nonce to be unique per key,
// so each of those keys may seal just once; a fresh ephemeral key per handshake gives fresh keys.
constexpr std::array<uint8_t, 12> kZeroNonce{};

void Put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint64_t Get64(const uint8_t* p) { return uint64_t{GetU32(p)} << 32 | GetU32(p + 4); }

void Append(Bytes& out, std::span<const uint8_t> b) { out.insert(out.end(), b.begin(), b.end()); }

// Bytes cleared when the value ends.
struct Secret {
  Bytes b;
  explicit Secret(size_t n = 0) : b(n) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { crypto::Cleanse(b); }
};

Result<Bytes> Dh(const crypto::PrivateKey& priv, std::span<const uint8_t> pub) {
  Result<Bytes> r = crypto::X25519(priv, pub);
  if (!r) return Fail(Error::Prefix("handshake", r.error()));
  return r;
}

// Label and context together form the HKDF info, so both ends must use identical labels to reach
// the same key.
Status Expand(std::span<const uint8_t> prk, std::string_view label,
              std::span<const uint8_t> context, Bytes& out) {
  Bytes info(label.begin(), label.end());
  Append(info, context);
  out.assign(kKeySize, 0);
  return crypto::HkdfExpand(prk, info, out);
}

// K_cert from ee and T1.
Status CertKey(std::span<const uint8_t> ee, const Digest& t1, Bytes& key) {
  Secret prk(32);
  KORVEL_TRY(crypto::HkdfExtract(AsBytes(kSalt), ee, prk.b));
  return Expand(prk.b, "cert", t1, key);
}

// Hashes the two parts back to back as raw bytes. T1 covers msg1 and the first 52 bytes of msg2,
// up to the responder's public key; T2 covers msg1 and all of msg2 except the closing tag.
Digest Transcript(std::span<const uint8_t> msg1, std::span<const uint8_t> msg2_part) {
  Sha256Hasher h;
  h.Update(msg1);
  h.Update(msg2_part);
  return h.Finish();
}

// K_confirm and the session keys from ee || se || es under T2.
Status FinalKeys(std::span<const uint8_t> ee, std::span<const uint8_t> se,
                 std::span<const uint8_t> es, const Digest& t2, Bytes& confirm, SessionKeys& keys) {
  // The order of the three secrets is part of the protocol: swapping two on one end gives other
  // keys, and the confirmation fails.
  Secret ikm;
  Append(ikm.b, ee);
  Append(ikm.b, se);
  Append(ikm.b, es);
  Secret prk(32);
  KORVEL_TRY(crypto::HkdfExtract(t2, ikm.b, prk.b));
  KORVEL_TRY(Expand(prk.b, "confirm", {}, confirm));
  KORVEL_TRY(Expand(prk.b, "initiator to responder", {}, keys.i2r));
  return Expand(prk.b, "responder to initiator", {}, keys.r2i);
}

// Seals an empty plaintext with t2 as additional data, so the output is just the 16-byte tag.
Result<Bytes> ConfirmTag(std::span<const uint8_t> key, const Digest& t2) {
  crypto::AesGcm g = KORVEL_TRY(crypto::AesGcm::New(key));
  Bytes tag(kTagSize);
  KORVEL_TRY(g.Seal(kZeroNonce, t2, {}, tag));
  return tag;
}

// A reader over a message that fails once it runs out.
struct Reader {
  std::span<const uint8_t> b;
  size_t off = 0;
  bool ok = true;
  // A failure sticks: later reads return zeros or an empty address and leave off where it is.
  // Since off moves only after a successful check, the subtraction can't wrap.
  bool Need(size_t n) {
    if (!ok || b.size() - off < n) ok = false;
    return ok;
  }
  uint8_t U8() { return Need(1) ? b[off++] : 0; }
  uint16_t U16() {
    if (!Need(2)) return 0;
    const uint16_t v = static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
    off += 2;
    return v;
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    const uint32_t v = GetU32(b.data() + off);
    off += 4;
    return v;
  }
  IPAddr Addr() {
    const uint8_t fam = U8();
    if (fam == 4 && Need(4)) {
      std::array<uint8_t, 4> a;
      std::memcpy(a.data(), b.data() + off, 4);
      off += 4;
      return IPAddr::V4(a);
    }
    if (fam == 6 && Need(16)) {
      std::array<uint8_t, 16> a;
      std::memcpy(a.data(), b.data() + off, 16);
      off += 16;
      return IPAddr::V6(a);
    }
    ok = false;
    return {};
  }
  std::vector<IPAddr> Addrs() {
    std::vector<IPAddr> out;
    // A failing read still adds one empty address before the loop stops; the decoders drop the
    // partial result because Done is then false.
    for (uint8_t n = U8(); ok && n > 0; --n) out.push_back(Addr());
    return out;
  }
  bool Done() const { return ok && off == b.size(); }
};

void PutAddr(Bytes& out, const IPAddr& a) {
  if (a.Is4()) {
    out.push_back(4);
    out.insert(out.end(), a.data(), a.data() + 4);
  } else {
    out.push_back(6);
    const auto b = a.As16();
    out.insert(out.end(), b.begin(), b.end());
  }
}

constexpr size_t kMaxList = 32;

void PutAddrs(Bytes& out, const std::vector<IPAddr>& l) {
  // Cut before the count is written, so that count and entries agree: 40 addresses are sent as the
  // count 32 and the first 32.
  const size_t n = std::min(l.size(), kMaxList);
  out.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) PutAddr(out, l[i]);
}

void PutRecord(Bytes& out, const HostRecord& r) {
  PutAddrs(out, r.vpn);
  const size_t n = std::min(r.underlay.size(), kMaxList);
  out.push_back(static_cast<uint8_t>(n));
  for (size_t i = 0; i < n; ++i) {
    PutAddr(out, r.underlay[i].ip);
    out.push_back(static_cast<uint8_t>(r.underlay[i].port >> 8));
    out.push_back(static_cast<uint8_t>(r.underlay[i].port));
  }
  PutAddrs(out, r.relays);
}

HostRecord ReadRecord(Reader& r) {
  HostRecord rec;
  rec.vpn = r.Addrs();
  for (uint8_t n = r.U8(); r.ok && n > 0; --n) {
    AddrPort ap;
    ap.ip = r.Addr();
    ap.port = r.U16();
    rec.underlay.push_back(ap);
  }
  rec.relays = r.Addrs();
  return rec;
}

}  // namespace

void PutHeader(uint8_t* out, const Header& h) {
  out[0] = h.version;
  out[1] = h.type;
  out[2] = h.subtype;
  out[3] = 0;
  PutU32(out + 4, h.index);
  Put64(out + 8, h.counter);
}

std::optional<Header> ReadHeader(std::span<const uint8_t> pkt) {
  if (pkt.size() < kHeaderSize || pkt[0] != kVersion || pkt[3] != 0) return std::nullopt;
  return Header{pkt[0], pkt[1], pkt[2], GetU32(pkt.data() + 4), Get64(pkt.data() + 8)};
}

std::array<uint8_t, 12> Nonce(uint64_t counter) {
  std::array<uint8_t, 12> n{};
  Put64(n.data() + 4, counter);
  return n;
}

bool SealData(crypto::AesGcm& key, const Header& h, uint8_t* dg, size_t len) {
  // The header goes in first because Seal authenticates its bytes. The caller must not repeat a
  // counter under one key, as that would repeat the GCM nonce. For 100 payload bytes dg needs 16 +
  // 100 + 16 = 132.
  PutHeader(dg, h);
  uint8_t* body = dg + kHeaderSize;
  return key
      .Seal(Nonce(h.counter), std::span<const uint8_t>(dg, kHeaderSize),
            std::span<const uint8_t>(body, len), std::span<uint8_t>(body, len + kTagSize))
      .has_value();
}

bool OpenData(crypto::AesGcm& key, std::span<uint8_t> dg) {
  // Keeps the length below from wrapping. A datagram of exactly 32 bytes gets through with an
  // empty payload.
  if (dg.size() < kHeaderSize + kTagSize) return false;
  const size_t len = dg.size() - kHeaderSize - kTagSize;
  // The counter is read before it is authenticated, but the header is additional data, so a
  // changed counter, type or index makes the tag fail.
  return key
      .Open(Nonce(Get64(dg.data() + 8)), dg.first(kHeaderSize), dg.subspan(kHeaderSize),
            dg.subspan(kHeaderSize, len))
      .has_value();
}

SessionKeys::~SessionKeys() {
  crypto::Cleanse(i2r);
  crypto::Cleanse(r2i);
}

Bytes BuildMsg1(uint32_t initiator_index, std::span<const uint8_t> ephemeral_pub,
                std::span<const uint8_t> cert) {
  Bytes out(kMsg1Fixed + cert.size());
  PutHeader(out.data(), Header{.type = kHandshake1});
  PutU32(out.data() + kHeaderSize, initiator_index);
  std::memcpy(out.data() + kHeaderSize + 4, ephemeral_pub.data(), kPubSize);
  out[kMsg1Fixed - 2] = static_cast<uint8_t>(cert.size() >> 8);
  out[kMsg1Fixed - 1] = static_cast<uint8_t>(cert.size());
  if (!cert.empty()) std::memcpy(out.data() + kMsg1Fixed, cert.data(), cert.size());
  return out;
}

Result<Msg1> ParseMsg1(std::span<const uint8_t> pkt) {
  std::optional<Header> h = ReadHeader(pkt);
  if (!h || h->type != kHandshake1 || h->index != 0 || h->counter != 0 || pkt.size() < kMsg1Fixed)
    return Fail("handshake: malformed first message");
  const size_t len = size_t{pkt[kMsg1Fixed - 2]} << 8 | pkt[kMsg1Fixed - 1];
  Msg1 m;
  m.initiator_index = GetU32(pkt.data() + kHeaderSize);
  if (m.initiator_index == 0 || pkt.size() != kMsg1Fixed + len)
    return Fail("handshake: malformed first message");
  m.ephemeral = pkt.subspan(kHeaderSize + 4, kPubSize);
  m.cert = pkt.subspan(kMsg1Fixed, len);
  return m;
}

Result<Reply> Respond(std::span<const uint8_t> msg1, const Msg1& m1, uint32_t responder_index,
                      const crypto::PrivateKey& ephemeral, const crypto::PrivateKey& static_key,
                      std::span<const uint8_t> own_cert,
                      std::span<const uint8_t> initiator_static) {
  // Named by role, not by caller: se is the responder's static key with the initiator's ephemeral,
  // es the responder's ephemeral with the initiator's static. FinishInitiator reaches the same
  // values from the opposite halves.
  Secret ee, se, es;
  ee.b = KORVEL_TRY(Dh(ephemeral, m1.ephemeral));
  se.b = KORVEL_TRY(Dh(static_key, m1.ephemeral));
  es.b = KORVEL_TRY(Dh(ephemeral, initiator_static));

  Reply r;
  Bytes& out = r.msg2;
  out.resize(kMsg2Fixed);
  PutHeader(out.data(), Header{.type = kHandshake2, .index = m1.initiator_index});
  PutU32(out.data() + kHeaderSize, responder_index);
  const Bytes eph_pub = ephemeral.Public().Raw();
  std::memcpy(out.data() + kHeaderSize + 4, eph_pub.data(), kPubSize);
  // The length counts the tag: a 300-byte certificate is sealed to 316 bytes, and the finished
  // message is 54 + 316 + 16 = 386 bytes.
  const size_t sealed_len = own_cert.size() + kTagSize;
  out[kMsg2Fixed - 2] = static_cast<uint8_t>(sealed_len >> 8);
  out[kMsg2Fixed - 1] = static_cast<uint8_t>(sealed_len);

  // Taken before the sealed certificate exists, because this hash goes into the key that seals it.
  // OpenMsg2Cert has to hash the same 52 bytes.
  const Digest t1 = Transcript(msg1, std::span(out.data(), kHeaderSize + 4 + kPubSize));
  Secret cert_key;
  KORVEL_TRY(CertKey(ee.b, t1, cert_key.b));
  crypto::AesGcm g = KORVEL_TRY(crypto::AesGcm::New(cert_key.b));
  out.resize(kMsg2Fixed + sealed_len);
  KORVEL_TRY(g.Seal(kZeroNonce, t1, own_cert, std::span(out.data() + kMsg2Fixed, sealed_len)));

  // At this point out holds everything but the confirmation tag. The length field and sealed
  // certificate, absent from T1, are bound here.
  const Digest t2 = Transcript(msg1, out);
  Secret confirm;
  KORVEL_TRY(FinalKeys(ee.b, se.b, es.b, t2, confirm.b, r.keys));
  Bytes tag = KORVEL_TRY(ConfirmTag(confirm.b, t2));
  Append(out, tag);
  return r;
}

Result<Msg2> ParseMsg2(std::span<const uint8_t> pkt) {
  std::optional<Header> h = ReadHeader(pkt);
  if (!h || h->type != kHandshake2 || h->counter != 0 || pkt.size() < kMsg2Fixed)
    return Fail("handshake: malformed second message");
  const size_t len = size_t{pkt[kMsg2Fixed - 2]} << 8 | pkt[kMsg2Fixed - 1];
  Msg2 m;
  m.initiator_index = h->index;
  m.responder_index = GetU32(pkt.data() + kHeaderSize);
  // The length has to cover the certificate's own tag, as OpenMsg2Cert subtracts kTagSize from it.
  // The smallest message accepted is 54 + 16 + 16 = 86 bytes.
  if (m.responder_index == 0 || len < kTagSize || pkt.size() != kMsg2Fixed + len + kTagSize)
    return Fail("handshake: malformed second message");
  m.ephemeral = pkt.subspan(kHeaderSize + 4, kPubSize);
  m.sealed_cert = pkt.subspan(kMsg2Fixed, len);
  m.confirm = pkt.subspan(kMsg2Fixed + len, kTagSize);
  return m;
}

// Needs only the ephemeral private key, since the responder's static key is learned from this
// certificate. Opening it doesn't show who the sender is; the caller has to verify the certificate
// before FinishInitiator.
Result<Bytes> OpenMsg2Cert(std::span<const uint8_t> msg1, std::span<const uint8_t> msg2,
                           const Msg2& m2, const crypto::PrivateKey& ephemeral) {
  Secret ee;
  ee.b = KORVEL_TRY(Dh(ephemeral, m2.ephemeral));
  const Digest t1 = Transcript(msg1, msg2.first(kHeaderSize + 4 + kPubSize));
  Secret cert_key;
  KORVEL_TRY(CertKey(ee.b, t1, cert_key.b));
  crypto::AesGcm g = KORVEL_TRY(crypto::AesGcm::New(cert_key.b));
  Bytes cert(m2.sealed_cert.size() - kTagSize);
  if (!g.Open(kZeroNonce, t1, m2.sealed_cert, cert))
    return Fail("handshake: the second message's certificate doesn't open");
  return cert;
}

Result<SessionKeys> FinishInitiator(std::span<const uint8_t> msg1, std::span<const uint8_t> msg2,
                                    const Msg2& m2, const crypto::PrivateKey& ephemeral,
                                    const crypto::PrivateKey& static_key,
                                    std::span<const uint8_t> responder_static) {
  Secret ee, se, es;
  ee.b = KORVEL_TRY(Dh(ephemeral, m2.ephemeral));
  se.b = KORVEL_TRY(Dh(ephemeral, responder_static));
  es.b = KORVEL_TRY(Dh(static_key, m2.ephemeral));
  const Digest t2 = Transcript(msg1, msg2.first(msg2.size() - kTagSize));
  SessionKeys keys;
  Secret confirm;
  KORVEL_TRY(FinalKeys(ee.b, se.b, es.b, t2, confirm.b, keys));
  Bytes tag = KORVEL_TRY(ConfirmTag(confirm.b, t2));
  // A match shows that the peer computed se too, which without the initiator's ephemeral key takes
  // the responder's static private key. No keys are returned before that.
  if (!crypto::ConstantTimeEqual(tag, m2.confirm))
    return Fail("handshake: the confirmation isn't the responder's");
  return keys;
}

Bytes EncodeLighthouse(const LighthouseMsg& m) {
  // Braces make a one-byte vector holding the kind; parentheses would make a vector of that many
  // zero bytes.
  Bytes out{m.kind};
  if (m.kind == kQuery) {
    PutAddr(out, m.query);
  } else {
    PutRecord(out, m.record);
  }
  return out;
}

Result<LighthouseMsg> DecodeLighthouse(std::span<const uint8_t> b) {
  Reader r{b};
  LighthouseMsg m;
  m.kind = r.U8();
  if (m.kind == kQuery) {
    m.query = r.Addr();
  } else if (m.kind == kUpdate || m.kind == kReply || m.kind == kPunchNotify) {
    m.record = ReadRecord(r);
  } else {
    r.ok = false;
  }
  if (!r.Done()) return Fail("lighthouse: malformed message");
  return m;
}

Bytes EncodeRelayControl(const RelayControl& m) {
  Bytes out(9);
  out[0] = m.kind;
  PutU32(out.data() + 1, m.id_a);
  PutU32(out.data() + 5, m.id_b);
  PutAddr(out, m.from);
  PutAddr(out, m.target);
  return out;
}

Result<RelayControl> DecodeRelayControl(std::span<const uint8_t> b) {
  Reader r{b};
  RelayControl m;
  m.kind = r.U8();
  m.id_a = r.U32();
  m.id_b = r.U32();
  m.from = r.Addr();
  m.target = r.Addr();
  // One check covers the reads above, as a short input leaves ok false. The range test relies on
  // the RelayKind values being consecutive.
  if (!r.Done() || m.kind < kRelayRequest || m.kind > kRelayRefuse)
    return Fail("relay: malformed control message");
  return m;
}

}  // namespace korvel::dadaze::engine::wire
