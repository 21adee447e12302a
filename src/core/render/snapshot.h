// One render's state: the documents of a device rendered from one snapshot
// transaction of its org, with the org, the device, the trust document and
// the settings they were rendered from. Below the folders that make one
// (docs/), seal one (docs/, access/ for tech mints) and read one (egress/
// for the egress gate, the device API).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/doc_kind.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "core/org/settings.h"
#include "store/db/models_devices.h"
#include "store/db/models_orgs.h"
#include "store/db/models_pki.h"

namespace korvel::core {

// One rendered document of a device.
struct Rendered {
  DocKind Kind = DocKind::kCert;
  std::string Media;
  Bytes Content;
  std::string Apply;                  // "" or "restart"
  std::vector<std::string> OwnCAs;    // the org's own CA fingerprints, ascending
  std::vector<json::RawJson> Proofs;  // grant proofs
  Duration PartnerTTL{0};
  std::vector<std::string> Crit;
};

// One render's state, read in one snapshot transaction.
struct Snapshot {
  store::db::Org Org;
  store::db::Device Device;
  Bytes TrustEnv;  // the org's current trust document envelope
  int64_t TrustEpoch = 0;
  std::string TrustCtl;  // the controller id of that trust document
  SettingsMap Settings;  // the org's effective settings
  int64_t Gen = 0;
  std::vector<Rendered> Docs;
  std::optional<store::db::IssuedCert> Cert;  // the device's current certificate, if any
};

}  // namespace korvel::core
