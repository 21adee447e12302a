#include "names/ari.h"

#include "base/encoding.h"

namespace korvel::names {

Result<crypto::CertInfo> leafOf(std::string_view chain_pem) {
  if (chain_pem.find("-----BEGIN ") == std::string_view::npos) return Fail("acme: empty chain");
  return crypto::ReadCertPEM(chain_pem);
}

Result<std::string> ARICertID(const crypto::CertInfo& cert) {
  if (cert.aki.empty()) return Fail("acme: the cert has no AKI");
  Bytes serial = cert.serial;
  if (serial.empty() || (serial[0] & 0x80)) serial.insert(serial.begin(), 0);
  return B64UrlEncode(cert.aki) + "." + B64UrlEncode(serial);
}

}  // namespace korvel::names
