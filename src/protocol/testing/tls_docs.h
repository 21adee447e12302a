// TLS documents with real chains for the tests of the roles that serve
// HTTPS: a test CA issues a leaf for a device's key over the document's
// names, and the document carries its fingerprint, chain and expiry as
// control would write them.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/key.h"
#include "protocol/tls.h"

namespace korvel::protocol::testing {

class TestTLSCA {
 public:
  TestTLSCA();  // a fresh P-256 CA key
  // The pending document (no chain) for zone and names.
  static TLSDoc Pending(const std::string& zone, const std::vector<std::string>& names);
  // A document whose chain (leaf, then this CA) is for key, with cn as the
  // leaf's common name, valid for a day.
  Result<TLSDoc> Issue(const crypto::PublicKey& key, const std::string& zone,
                       const std::vector<std::string>& names, const std::string& cn = "") const;

 private:
  crypto::PrivateKey key_;
  std::string pem_;
};

}  // namespace korvel::protocol::testing
