#include "dadaze/engine/testing/wire_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/random.h"
#include "base/sha256.h"
#include "crypto/aead.h"
#include "crypto/hkdf.h"
#include "crypto/key.h"
#include "crypto/x25519.h"
#include "dadaze/cert/cert.h"

namespace korvel::dadaze::engine::testing {
namespace {

// Big-endian fields, as the header says.
void U32(Bytes& b, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
void U64(Bytes& b, uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<uint8_t>(v >> s));
}
uint32_t R32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}
uint64_t R64(const uint8_t* p) { return uint64_t{R32(p)} << 32 | R32(p + 4); }

Bytes Header(uint8_t type, uint8_t sub, uint32_t index, uint64_t counter) {
  Bytes h{1, type, sub, 0};
  U32(h, index);
  U64(h, counter);
  return h;
}

Bytes Cat(std::initializer_list<std::span<const uint8_t>> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Hash(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  Digest d = Sha256(Cat({a, b}));
  return Bytes(d.begin(), d.end());
}

Bytes Expand(std::span<const uint8_t> prk, std::string_view label,
             std::span<const uint8_t> ctx = {}) {
  Bytes out(32);
  if (!crypto::HkdfExpand(prk, Cat({AsBytes(label), ctx}), out)) std::abort();
  return out;
}

Bytes Extract(std::span<const uint8_t> salt, std::span<const uint8_t> ikm) {
  Bytes prk(32);
  if (!crypto::HkdfExtract(salt, ikm, prk)) std::abort();
  return prk;
}

std::array<uint8_t, 12> ZeroNonce() { return {}; }
std::array<uint8_t, 12> CounterNonce(uint64_t c) {
  std::array<uint8_t, 12> n{};
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(c >> (56 - 8 * i));
  return n;
}

Bytes GcmSeal(const Bytes& key, const std::array<uint8_t, 12>& n, std::span<const uint8_t> aad,
              std::span<const uint8_t> pt) {
  crypto::AesGcm g = *crypto::AesGcm::New(key);
  Bytes out(pt.size() + 16);
  if (!g.Seal(n, aad, pt, out)) std::abort();
  return out;
}

Result<Bytes> GcmOpen(const Bytes& key, const std::array<uint8_t, 12>& n,
                      std::span<const uint8_t> aad, std::span<const uint8_t> ct) {
  crypto::AesGcm g = *crypto::AesGcm::New(key);
  if (ct.size() < 16) return Fail("short");
  Bytes out(ct.size() - 16);
  KORVEL_TRY(g.Open(n, aad, ct, out));
  return out;
}

Bytes PubOf(const Bytes& cert) { return cert::Parse(cert)->PublicKey(); }

uint32_t RandomIndex() {
  for (;;) {
    Bytes r = RandomBytes(4);
    if (uint32_t v = R32(r.data()); v != 0) return v;
  }
}

}  // namespace

Result<std::unique_ptr<WirePeer>> WirePeer::Open(const char* ipv4, uint16_t port) {
  auto p = std::make_unique<WirePeer>();
  p->fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::inet_pton(AF_INET, ipv4, &sa.sin_addr) != 1) return Fail("wire peer: not an IPv4 address");
  if (p->fd_ < 0 || ::bind(p->fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
    return Fail("wire peer: no socket");
  socklen_t len = sizeof sa;
  ::getsockname(p->fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  p->port_ = ntohs(sa.sin_port);
  return p;
}

WirePeer::~WirePeer() {
  if (fd_ >= 0) ::close(fd_);
}

Status WirePeer::Send(const AddrPort& to, std::span<const uint8_t> dg) {
  sockaddr_storage ss;
  const socklen_t len = to.ToSockaddr(ss, false);
  if (::sendto(fd_, dg.data(), dg.size(), 0, reinterpret_cast<sockaddr*>(&ss), len) < 0)
    return Fail("wire peer: sendto failed");
  return Ok();
}

Result<Bytes> WirePeer::Recv(int timeout_ms, AddrPort* from) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return Fail("wire peer: nothing arrived");
  Bytes b(65536);
  sockaddr_storage ss;
  socklen_t len = sizeof ss;
  const ssize_t n = ::recvfrom(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return Fail("wire peer: recvfrom failed");
  b.resize(static_cast<size_t>(n));
  if (from) *from = AddrPort::FromSockaddr(ss);
  return b;
}

Result<Session> WirePeer::Initiate(const Identity& id, const AddrPort& to, int timeout_ms) {
  crypto::PrivateKey e = *crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  crypto::PrivateKey s = *crypto::PrivateKey::X25519(id.priv);
  Session out;
  out.my_index = RandomIndex();
  out.peer = to;
  // msg1: header (type 1, index 0, counter 0) | u32 index | E_i | u16 len | cert
  Bytes msg1 = Header(1, 0, 0, 0);
  U32(msg1, out.my_index);
  const Bytes e_pub = e.Public().Raw();
  msg1.insert(msg1.end(), e_pub.begin(), e_pub.end());
  msg1.push_back(static_cast<uint8_t>(id.cert.size() >> 8));
  msg1.push_back(static_cast<uint8_t>(id.cert.size()));
  msg1.insert(msg1.end(), id.cert.begin(), id.cert.end());
  last_msg1_ = msg1;
  KORVEL_TRY(Send(to, msg1));

  Bytes msg2;
  for (;;) {
    msg2 = KORVEL_TRY(Recv(timeout_ms));
    if (msg2.size() > 16 && msg2[1] == 2) break;
  }
  if (msg2.size() < 16 + 4 + 32 + 2 + 16 + 16 || R32(msg2.data() + 4) != out.my_index)
    return Fail("wire peer: a malformed second message");
  out.peer_index = R32(msg2.data() + 16);
  const std::span<const uint8_t> e_r(msg2.data() + 20, 32);
  const size_t n = size_t{msg2[52]} << 8 | msg2[53];
  if (msg2.size() != 54 + n + 16) return Fail("wire peer: a second message of the wrong length");
  const Bytes ee = KORVEL_TRY(crypto::X25519(e, e_r));
  const Bytes t1 = Hash(msg1, std::span(msg2.data(), 52));
  const Bytes k_cert = Expand(Extract(AsBytes("korvel dadaze v1"), ee), "cert", t1);
  out.peer_cert = KORVEL_TRY(GcmOpen(k_cert, ZeroNonce(), t1, std::span(msg2.data() + 54, n)));
  const Bytes s_r = PubOf(out.peer_cert);
  const Bytes se = KORVEL_TRY(crypto::X25519(e, s_r));
  const Bytes es = KORVEL_TRY(crypto::X25519(s, e_r));
  const Bytes t2 = Hash(msg1, std::span(msg2.data(), msg2.size() - 16));
  const Bytes prk = Extract(t2, Cat({ee, se, es}));
  const Bytes confirm = GcmSeal(Expand(prk, "confirm"), ZeroNonce(), t2, {});
  if (!std::equal(confirm.begin(), confirm.end(), msg2.end() - 16))
    return Fail("wire peer: the confirmation doesn't verify");
  out.send_key = Expand(prk, "initiator to responder");
  out.recv_key = Expand(prk, "responder to initiator");
  KORVEL_TRY(Send(to, Seal(out, 1, {})));
  return out;
}

Result<Session> WirePeer::Respond(const Identity& id, int timeout_ms) {
  AddrPort from;
  Bytes msg1;
  for (;;) {
    msg1 = KORVEL_TRY(Recv(timeout_ms, &from));
    if (msg1.size() > 54 && msg1[1] == 1) break;
  }
  const uint32_t ii = R32(msg1.data() + 16);
  const std::span<const uint8_t> e_i(msg1.data() + 20, 32);
  const size_t n = size_t{msg1[52]} << 8 | msg1[53];
  if (msg1.size() != 54 + n) return Fail("wire peer: a first message of the wrong length");
  Session out;
  out.peer = from;
  out.peer_index = ii;
  out.my_index = RandomIndex();
  out.peer_cert.assign(msg1.begin() + 54, msg1.end());
  crypto::PrivateKey e = *crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  crypto::PrivateKey s = *crypto::PrivateKey::X25519(id.priv);
  const Bytes ee = KORVEL_TRY(crypto::X25519(e, e_i));
  const Bytes se = KORVEL_TRY(crypto::X25519(s, e_i));
  const Bytes es = KORVEL_TRY(crypto::X25519(e, PubOf(out.peer_cert)));
  Bytes msg2 = Header(2, 0, ii, 0);
  U32(msg2, out.my_index);
  const Bytes e_pub = e.Public().Raw();
  msg2.insert(msg2.end(), e_pub.begin(), e_pub.end());
  const size_t sealed = id.cert.size() + 16;
  msg2.push_back(static_cast<uint8_t>(sealed >> 8));
  msg2.push_back(static_cast<uint8_t>(sealed));
  const Bytes t1 = Hash(msg1, std::span(msg2.data(), 52));
  const Bytes k_cert = Expand(Extract(AsBytes("korvel dadaze v1"), ee), "cert", t1);
  const Bytes c = GcmSeal(k_cert, ZeroNonce(), t1, id.cert);
  msg2.insert(msg2.end(), c.begin(), c.end());
  const Bytes t2 = Hash(msg1, msg2);
  const Bytes prk = Extract(t2, Cat({ee, se, es}));
  const Bytes confirm = GcmSeal(Expand(prk, "confirm"), ZeroNonce(), t2, {});
  msg2.insert(msg2.end(), confirm.begin(), confirm.end());
  out.send_key = Expand(prk, "responder to initiator");
  out.recv_key = Expand(prk, "initiator to responder");
  KORVEL_TRY(Send(from, msg2));
  return out;
}

Bytes WirePeer::Seal(Session& s, uint8_t sub, std::span<const uint8_t> payload) {
  const uint64_t c = ++s.send_counter;
  Bytes h = Header(3, sub, s.peer_index, c);
  Bytes ct = GcmSeal(s.send_key, CounterNonce(c), h, payload);
  h.insert(h.end(), ct.begin(), ct.end());
  return h;
}

size_t WirePeer::SealInto(Session& s, uint8_t sub, std::span<const uint8_t> payload,
                          std::span<uint8_t> out) {
  if (!s.send_gcm) s.send_gcm = std::make_shared<crypto::AesGcm>(*crypto::AesGcm::New(s.send_key));
  const uint64_t c = ++s.send_counter;
  uint8_t* h = out.data();
  h[0] = 1;
  h[1] = 3;
  h[2] = sub;
  h[3] = 0;
  for (int i = 0; i < 4; ++i) h[4 + i] = static_cast<uint8_t>(s.peer_index >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) h[8 + i] = static_cast<uint8_t>(c >> (56 - 8 * i));
  if (!s.send_gcm->Seal(CounterNonce(c), std::span(out.data(), 16), payload,
                        out.subspan(16, payload.size() + 16)))
    std::abort();
  return 16 + payload.size() + 16;
}

Result<Opened> WirePeer::OpenData(const Session& s, std::span<const uint8_t> dg) {
  if (dg.size() < 32 || dg[0] != 1 || dg[3] != 0) return Fail("wire peer: not a datagram");
  Opened o;
  o.type = dg[1];
  o.subtype = dg[2];
  o.index = R32(dg.data() + 4);
  o.counter = R64(dg.data() + 8);
  if (o.type != 3 || o.index != s.my_index) return Fail("wire peer: not a data packet for us");
  o.payload =
      KORVEL_TRY(GcmOpen(s.recv_key, CounterNonce(o.counter), dg.first(16), dg.subspan(16)));
  return o;
}

}  // namespace korvel::dadaze::engine::testing
