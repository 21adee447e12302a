// The overlay engine: tunnels between hosts that hold overlay certificates
// of one CA pool, found through lighthouses, punched through NATs, relayed
// where no direct path exists, and filtered by a firewall of their own.
// The hosted instance, the site node and the outside prober run it inside
// their process: LoadConfig reads a configuration, Create makes an engine
// from it (or only checks it), and the Control handle starts, inspects and
// stops it. A Control's members are safe from any thread; the engine runs
// three threads of its own (the UDP reader, the device reader and a timer
// thread) between Start and Stop.
//
// Configuration (YAML). Keys read, all others ignored:
//   pki: ca, cert, key (inline PEM or paths), blocklist (fingerprints),
//        disconnect_invalid (close tunnels whose peer's certificate turns
//        invalid at a reload or by expiry), unsafe_networks_trusted_cas
//        (the CAs whose certificates' unsafe networks count; fixed for the
//        engine's life)
//   listen: host ("[::]" by default), port (0: any free port)
//   tun: disabled, dev, mtu, routes, unsafe_routes, peer_networks (the
//        overlay networks peers of foreign CAs may use: peers.h)
//   static_host_map: overlay address -> ["host:port", ...]
//   lighthouse: am_lighthouse, interval (s), hosts, advertise_addrs,
//               remote_allow_list, local_allow_list
//   punchy: punch, respond, delay     relay: am_relay, use_relays, relays
//   handshakes: try_interval, retries
//   firewall: conntrack {tcp_timeout, udp_timeout, default_timeout},
//             outbound, inbound (rules of port, proto, host, group, groups,
//             cidr, local_cidr, ca_sha, ca_name), default_local_cidr_any,
//             peer_requires_ca (with peer networks: inbound rules naming no
//             CA match only our own CAs' peers; true by default)
//   timers: connection_alive_interval, pending_deletion_interval (s)
//   stats: message_metrics            logging: level
// The Windows adapter's and listener's keys (tun.network_category,
// tun.windows_bypass_wdf, listen.windows_bypass_wdf) are read and ignored
// here; their logic is in wfp/.
//
// Wire format, version 1. Every datagram is one UDP payload; integers are
// big-endian. Each begins with a 16-byte header:
//   0  u8  version (1)      1  u8 type       2  u8 subtype    3  u8 zero
//   4  u32 receiver index   8  u64 counter
// Each side of a tunnel picks a random non-zero 32-bit index for it; the
// peer puts that index in every datagram it sends on the tunnel.
//
// Type 1, first handshake message (initiator I to responder R): index 0,
// counter 0, then u32 I's index | 32 bytes E_i (I's fresh X25519 ephemeral
// public key) | u16 length | I's certificate (the strict encoding of
// dadaze/cert/cert.h, in the clear).
// Type 2, second message (R to I): index = I's index, counter 0, then
// u32 R's index | 32 bytes E_r | u16 length n | n bytes: R's certificate
// sealed with AES-256-GCM under K_cert, nonce 12 zero bytes, associated
// data T1 | 16 bytes: the confirmation, the GCM tag under K_confirm of an
// empty plaintext, nonce 12 zero bytes, associated data T2. Here
//   T1 = SHA-256(msg1 || the first 52 bytes of msg2)
//   T2 = SHA-256(msg1 || msg2 without its last 16 bytes)
//   ee = X25519(e_i, E_r)  se = X25519(e_i, S_r) = X25519(s_r, E_i)
//   es = X25519(s_i, E_r) = X25519(e_r, S_i)
// with S_i and S_r the X25519 keys of the certificates (s_i, s_r their
// private keys), and HKDF-SHA256 (RFC 5869):
//   K_cert    = Expand(Extract("korvel dadaze v1", ee), "cert" || T1, 32)
//   P         = Extract(salt T2, ee || se || es)
//   K_confirm = Expand(P, "confirm", 32)
//   K_i2r     = Expand(P, "initiator to responder", 32)
//   K_r2i     = Expand(P, "responder to initiator", 32)
// A result of X25519 that is all zeros (a low-order key) ends the
// handshake. Each side verifies the other's certificate: signed by a CA of
// the pool and inside the CA's bounds, both in their validity, neither on
// pki.blocklist, not a CA, Curve25519; the certificate's key is the S used
// above, so only its holder derives the keys. I accepts msg2 when the
// certificate holds the address I wanted and the confirmation verifies, and
// answers with a data packet of subtype 1 at once. R holds its keys
// unconfirmed until the first data packet under K_i2r authenticates: a
// replayed or forged first message never yields a tunnel that carries data,
// and never displaces an established tunnel, which R keeps until the new
// one is confirmed. R answers a repeated msg1 (same E_i) with the same
// msg2. Unconfirmed answers are bounded: a new msg1 for the same peer from
// the same address and port replaces the older answer, and at most 16 wait
// per sending IP (or relay), 1,024 in all; past that a msg1 is dropped. When both sides start at
// once, the one whose first overlay address is lower keeps its own handshake and ignores the
// other's first message.
//
// Type 3, data: index = the receiver's index, counter = the sender's
// counter of the tunnel's direction (the first is 1; it never repeats
// under one key; a new handshake starts before 2^62 and nothing is sent at
// 2^63), then AES-256-GCM under K_i2r (from I) or K_r2i (from R) with
// nonce 4 zero bytes || the counter, and the 16 header bytes as associated
// data: ciphertext || tag. The receiver drops a counter it has seen, 0, or
// one 1,024 or more below the highest it accepted, and marks a counter seen
// only after the tag verified. Subtypes and their plaintexts:
//   0 message: one IPv4 or IPv6 packet, through the firewall
//   1 confirm: empty       4 close: empty; the receiver drops the tunnel
//   2 test request, 3 test reply: any bytes, echoed
//   5 lighthouse: u8 kind, then for kind 2 (query) an addr; for kinds 1
//     (update: the sender's own record), 3 (reply: the record asked for)
//     and 4 (punch: the record of a host that asked for the receiver) a
//     record := u8 n, n addr (overlay addresses) | u8 n, n (addr, u16 port)
//     (underlay) | u8 n, n addr (relays); addr := u8 4 or 6, then 4 or 16
//     bytes
//   6 relay control: u8 kind (1 request, 2 response, 3 refusal) | u32 id_a
//     | u32 id_b | addr from | addr target
//   7 relayed: u32 relay id | one whole datagram of type 1, 2 or 3
// Type 4, punch: the header alone (index and counter 0); it only opens
// NAT mappings and is dropped.
//
// Relays. A (from) reaches B (target) through relay R when both have
// tunnels to R and R is one of B's relay.relays. Whoever receives frames
// under a relay id chooses it: A sends R a request {id_a: ia}; R sends B a
// request {id_a: rb}; B answers R {id_a: rb, id_b: ib}; R answers A
// {id_a: ia, id_b: ra}. A's frames to R carry ra, R's to B ib, B's to R rb
// and R's to A ia. A and B then handshake and talk inside the frames as if
// directly, under their own keys; R sees only their datagrams.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/device.h"
#include "dadaze/engine/logger.h"
#include "dadaze/engine/metrics.h"

namespace korvel::dadaze::engine {

// The lifecycle states State reports.
inline constexpr int kStateCreated = 1;
inline constexpr int kStateRunning = 2;
inline constexpr int kStateStopping = 3;
inline constexpr int kStateStopped = 4;

// One tunnel as the control handle shows it.
struct HostRecord {
  std::vector<IPAddr> vpn_addrs;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;     // 0 while our first message waits for an answer
  uint64_t message_counter = 0;  // datagrams sent on it
  std::string remote;            // the underlay address, or "" when relayed or unknown
  std::optional<IPAddr> relay;   // the relay it goes through
  std::string cert_name;
  std::string fingerprint;
};

class Engine;

class Control {
 public:
  explicit Control(std::shared_ptr<Engine> e);
  ~Control();  // stops the engine
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Activates the device and starts the threads. A failed start leaves
  // the socket and the device to Stop.
  Status Start();
  // Tells every peer, ends every tunnel and thread, and releases the
  // socket and the device; waits for all of it. Safe to repeat.
  void Stop();
  // kStateCreated, kStateRunning, kStateStopping or kStateStopped.
  int State() const;

  // Established tunnels by local index, and those whose handshake is under
  // way (ours waiting for an answer, or an answer of ours waiting for its
  // confirmation).
  std::vector<HostRecord> MainHosts() const;
  std::vector<HostRecord> PendingHosts() const;
  // The established tunnel of an overlay address.
  std::optional<HostRecord> HostFor(IPAddr vpn) const;
  // Starts a handshake with the host of an overlay address (none is
  // started when a tunnel or a handshake exists).
  void StartHandshake(IPAddr vpn);
  // Closes the tunnel of an overlay address, telling the peer; false when
  // there was none.
  bool CloseTunnel(IPAddr vpn);
  // The UDP port the engine listens on.
  uint16_t ListenPort() const;

 private:
  std::shared_ptr<Engine> e_;
};

// Makes an engine from config: its certificate against the CA pool, its
// key against the certificate, its rules, routes and every other section
// are checked first. With test set nothing else happens: no socket, no
// device, and the handle refuses to start. Otherwise the listener is bound
// and the device made: through factory when given, else the Linux tun
// unless tun.disabled (then there is none, and echo requests to our own
// addresses are answered by the engine). build names the caller
// ("korvel-edge", "korvel-probe") in the engine's log. The engine's metrics
// exist from here on.
Result<std::unique_ptr<Control>> Create(std::shared_ptr<Config> config, bool test,
                                        std::string_view build, Logger logger,
                                        DeviceFactory factory = nullptr);

}  // namespace korvel::dadaze::engine
