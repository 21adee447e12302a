#include "signer/escrow/escrow_name.h"

#include "base/gotext.h"

namespace korvel::signer {

bool ValidEscrowName(std::string_view name) {
  if (name.empty() || name.size() > 200) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Status CheckEscrowName(std::string_view name) {
  if (!ValidEscrowName(name)) return Fail("escrow: bad name " + Quote(name));
  return Ok();
}

}  // namespace korvel::signer
