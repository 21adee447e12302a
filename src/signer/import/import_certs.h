// Recording a predecessor org's machine certificates as issued, each after
// it is checked against the org's CAs and the device it belongs to. Nothing
// is signed: the certificates are recorded as they are.
#pragma once

#include <boost/describe.hpp>
#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "signer/service.h"

namespace korvel::signer {

struct ImportedCert {
  std::string device;  // the device id in the org
  std::string pem;
  std::string state;  // "live" or "revoked"
};
BOOST_DESCRIBE_STRUCT(ImportedCert, (), (device, pem, state))

struct ImportCertsReq {
  std::string org;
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

// All of the batch or, after a database error, none of it.
Result<ImportCertsResp> ImportCerts(Service& s, const Context& ctx, const ImportCertsReq& req);

}  // namespace korvel::signer
