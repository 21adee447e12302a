// The engine's certificate state and CA pool (configuration section pki):
// its own certificate and X25519 key, the CAs it trusts, the blocklist, and
// the verification of every peer's certificate. A PKIState is immutable and
// replaced whole at a reload; readers load it atomically from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip.h"
#include "base/timefmt.h"
#include "crypto/key.h"
#include "dadaze/cert/cert.h"
#include "dadaze/engine/config.h"
#include "dadaze/engine/logger.h"

namespace korvel::dadaze::engine {

// A peer's certificate once verified.
struct PeerCert {
  cert::Certificate cert;
  std::string fingerprint;
  std::string issuer;   // the CA's fingerprint
  std::string ca_name;  // the CA's name
  // The address of each of its networks, in certificate order.
  std::vector<IPAddr> vpn_addrs;
};

// Our own certificate and key.
struct CertState {
  cert::Certificate cert;
  std::string fingerprint;
  crypto::PrivateKey key;
  std::vector<IPPrefix> networks;  // as the certificate has them
  std::vector<IPAddr> vpn_addrs;   // the address of each network
  PrefixTable<bool> own_networks;  // the networks, masked
  std::vector<IPPrefix> unsafe;    // the unsafe networks we route for others
  // True iff a is one of our own overlay addresses.
  bool IsOwnAddr(IPAddr a) const;
};

struct PKIState {
  std::shared_ptr<const CertState> cs;
  std::map<std::string, cert::Certificate> cas;  // by fingerprint
  std::vector<std::string> blocklist;            // sorted fingerprints
  bool disconnect_invalid = false;
  bool Blocked(std::string_view fingerprint) const;
};

// Reads pki from the tree and checks it whole: the CA pool (every entry a
// CA with a valid self-signature; expired ones are left out with a warning,
// and at least one must remain), the certificate (not a CA, Curve25519,
// signed by a CA of the pool within its bounds, in its validity, off the
// blocklist) and the key (the certificate's). ca, cert and key are inline
// PEM or the paths of files holding it. pki.unsafe_networks_trusted_cas is
// not read here (PKI::ReloadUnsafeTrustedCAs).
Result<std::shared_ptr<const PKIState>> ReadPKI(const Node& root, Time now, const Logger& log);

// Reads pki.unsafe_networks_trusted_cas: nullopt for unset or null, else the
// fingerprints, trimmed and lower-cased (an empty list is an empty set).
// Errors: "pki.unsafe_networks_trusted_cas is not an array"; "entry N in
// pki.unsafe_networks_trusted_cas is not a string: V"; "entry N in
// pki.unsafe_networks_trusted_cas is not a sha256 CA fingerprint: V" (the
// entry as written) for anything but 64 hex digits.
using TrustedCAs = std::optional<std::set<std::string, std::less<>>>;
Result<TrustedCAs> ParseUnsafeTrustedCAs(const Node& root);

// Verifies a peer's certificate (its strict encoding) against st at now: a
// Curve25519 host certificate, not a CA, signed by a CA of the pool and
// within its bounds, both in their validity, neither on the blocklist.
Result<PeerCert> VerifyPeer(const PKIState& st, std::span<const uint8_t> cert, Time now);

// The holder of the current state, and of the CAs whose certificates'
// unsafe networks are honoured (pki.unsafe_networks_trusted_cas). That set
// is made at the initial load, before any handshake, and fixed for the
// engine's life: handshakes read it without a lock, and only the thread
// that loads and reloads calls ReloadUnsafeTrustedCAs.
class PKI {
 public:
  explicit PKI(std::shared_ptr<const PKIState> st) : state_(std::move(st)) {}
  std::shared_ptr<const PKIState> State() const { return state_.load(); }
  void Set(std::shared_ptr<const PKIState> st) { state_.store(std::move(st)); }

  // The third step of loading pki, after the certificate and the pool. At
  // the initial load it stores the set, logs "pki.unsafe_networks_trusted_cas
  // enabled, ..." when there is one and warns of each listed fingerprint no
  // CA of the pool has. At a reload it does nothing unless the key changed
  // since the last load or reload; a set with other members is refused
  // ("pki.unsafe_networks_trusted_cas can not be changed by a reload, ..."),
  // the running set staying. Parse errors are wrapped with "Could not parse
  // pki.unsafe_networks_trusted_cas".
  Status ReloadUnsafeTrustedCAs(const Node& root, bool initial, const Logger& log);
  // Whether a peer certificate's unsafe networks count: always without a
  // set or without unsafe networks, else only when its issuer is listed (an
  // info line says when not).
  bool HonoursUnsafeNetworks(const PeerCert& pc, const Logger& log) const;
  // True iff the set exists and lists issuer: its peers are exempt from the
  // peer-network scoping.
  bool UnsafeTrusted(std::string_view issuer) const {
    return trusted_ && trusted_->contains(issuer);
  }
  const TrustedCAs& trusted() const { return trusted_; }

 private:
  std::atomic<std::shared_ptr<const PKIState>> state_;
  TrustedCAs trusted_;
  Node trusted_node_;  // the key's value at the last load or reload
};

// Inline PEM (text holding "-----BEGIN") or the content of the file it
// names; key names the setting in errors.
Result<std::string> ReadPEMSetting(const Node* n, std::string_view key);

}  // namespace korvel::dadaze::engine
