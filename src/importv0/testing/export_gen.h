// Test-only: a predecessor export directory made as the predecessor's
// exporter writes it: a Curve25519 CA (a software key), staged machine
// certificates under it, P-256 check-in keys, the CA key sealed to an
// import key, every file listed with its hash. Each file is held as text
// and may be changed before Write; one knob per manifest fault. Used from
// one test thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/timefmt.h"
#include "dadaze/cert/cert.h"
#include "dadaze/cert/testing/soft_key.h"
#include "protocol/keys.h"

namespace korvel::importv0::testing {

// One device row made with its keys.
struct GenDevice {
  std::string ip;
  Bytes host_pub;                                   // X25519
  std::string cert_pem;                             // empty: none staged
  std::string cert_fp;                              // native fingerprint
  std::string x, y;                                 // check-in key coordinates, hex
  std::shared_ptr<const protocol::Signer> checkin;  // the device's es256 check-in key
};

class ExportGen {
 public:
  ExportGen(std::string slug, std::string cidr, uint8_t ca_seed = 0x51);

  // The import key the CA key is sealed to (any 32-byte X25519 key).
  std::string import_ref = "ik_test";
  Bytes import_pub;

  std::string slug, cidr;
  dadaze::cert::testing::SoftKey ca_key;
  dadaze::cert::Certificate ca;

  // Lines of each JSON Lines file, and the JSON of the others (org.json's
  // members are fields so tests can change one).
  std::vector<std::string> devices, names, sites, nat, egress, infra, ledger;
  std::string agent_ring = "early", policy = "{}", fleet = "{\"renew_fraction\":0.25}";
  std::string ca_fp;  // empty: the CA's own fingerprint
  std::vector<std::string> blocklist;
  std::string profiles = "{}", egress_catalog = "{}";
  std::map<std::string, std::string> served;  // under served/

  // Knobs: the manifest's format and backup tag, names left unlisted,
  // hashes written in upper case, files written but never listed.
  std::string format = "korvel-v0-export/1";
  std::optional<std::string> backup_tag;  // absent: pre-korvel-<slug>
  std::set<std::string> unlisted, upper_hash;
  std::map<std::string, std::string> stray;

  // A device row at ip with the role and status; extra members are JSON
  // text appended to the row ("\"zone\":\"server\""). staged: a certificate
  // under the CA (or under other_ca when given).
  GenDevice AddDevice(const std::string& ip, const std::string& role = "user-device",
                      const std::string& status = "active", const std::string& extra = "",
                      bool staged = true, const dadaze::cert::testing::SoftKey* other_ca = nullptr);

  // The files as they would be written (manifest.json excluded).
  std::map<std::string, std::string> Files() const;
  // Writes the directory (created; must not exist) with its manifest.
  Status Write(const std::string& dir) const;
  // The CA key sealed to import_pub, as ca.key.hpke holds it.
  Bytes SealedKey() const;

 private:
  int serial_ = 0;
};

}  // namespace korvel::importv0::testing
