// The wire records of CreateImportKey, ImportCA and ImportCerts, apart from
// the operations so that control can call them without the signer's server
// headers. Plain values.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/ids_json.h"
#include "base/ip.h"
#include "base/timefmt.h"

namespace korvel::signer {

struct ImportKeyReq {
  std::string handle;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(ImportKeyReq, (), (handle, request_id))

struct ImportKeyResp {
  std::string ref;
  std::string handle;
  Bytes public_;
  std::string kid;  // Kid("x25519", public)
  Time created_at{};
  bool operator==(const ImportKeyResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImportKeyResp, (), (ref, handle, public_, kid, created_at))

struct ImportCAReq {
  std::optional<OrgID> org;
  std::string import_ref;
  Bytes sealed;  // the CA key material, sealed to the import key
  std::string ca_pem;
  std::string request_id;  // one is made when empty
};
BOOST_DESCRIBE_STRUCT(ImportCAReq, (), (org, import_ref, sealed, ca_pem, request_id))

struct ImportCAResp {
  std::string ca_sha;
  std::string pem;
  std::string key_ref;
  std::vector<IPPrefix> networks;
  Time not_before{};
  Time not_after{};
  int version = 0;
  bool existing = false;  // the org already held this very key
  bool operator==(const ImportCAResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImportCAResp, (),
                      (ca_sha, pem, key_ref, networks, not_before, not_after, version, existing))

struct ImportedCert {
  std::string device;  // the device id in the org
  std::string pem;
  std::string state;  // "live" or "revoked"
};
BOOST_DESCRIBE_STRUCT(ImportedCert, (), (device, pem, state))

struct ImportCertsReq {
  std::optional<OrgID> org;
  std::vector<ImportedCert> certs;
  std::string request_id;
};
BOOST_DESCRIBE_STRUCT(ImportCertsReq, (), (org, certs, request_id))

struct ImportCertsResp {
  std::vector<std::string> imported;           // fingerprints newly recorded
  std::vector<std::string> existing;           // fingerprints already recorded
  std::map<std::string, std::string> refused;  // device id to the reason
  bool operator==(const ImportCertsResp&) const = default;
};
BOOST_DESCRIBE_STRUCT(ImportCertsResp, (), (imported, existing, refused))

}  // namespace korvel::signer
