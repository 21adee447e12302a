// The engine's certificate state and CA pool (configuration section pki):
// its own certificate and X25519 key, the CAs it trusts, the blocklist, and
// the verification of every peer's certificate. A PKIState is immutable and
// replaced whole at a reload; readers load it atomically from any thread.
#pragma once

#include <atomic>
#include <map>
#include <memory>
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
// PEM or the paths of files holding it. A set pki.unsafe_networks_trusted_cas
// must list every CA of the pool.
Result<std::shared_ptr<const PKIState>> ReadPKI(const Node& root, Time now, const Logger& log);

// Verifies a peer's certificate (its strict encoding) against st at now: a
// Curve25519 host certificate, not a CA, signed by a CA of the pool and
// within its bounds, both in their validity, neither on the blocklist.
Result<PeerCert> VerifyPeer(const PKIState& st, std::span<const uint8_t> cert, Time now);

// The holder of the current state.
class PKI {
 public:
  explicit PKI(std::shared_ptr<const PKIState> st) : state_(std::move(st)) {}
  std::shared_ptr<const PKIState> State() const { return state_.load(); }
  void Set(std::shared_ptr<const PKIState> st) { state_.store(std::move(st)); }

 private:
  std::atomic<std::shared_ptr<const PKIState>> state_;
};

// Inline PEM (text holding "-----BEGIN") or the content of the file it
// names; key names the setting in errors.
Result<std::string> ReadPEMSetting(const Node* n, std::string_view key);

}  // namespace korvel::dadaze::engine
