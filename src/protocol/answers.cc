#include "protocol/answers.h"

#include "protocol/errors.h"

namespace korvel::protocol {

// Two nodes: the Refusal that every module's refusals share, and this record
// whole for the protocol's own answer fields.
korvel::Error ProtoError::AsError() const {
  std::string text = Text();
  return korvel::Refuse(kErrProtocolRefused, text, *this, {korvel::Error::Typed(text, *this)});
}

Status CheckCrit(const std::vector<std::string>& crit,
                 const std::set<std::string, std::less<>>& supported) {
  for (const std::string& name : crit) {
    if (supported.contains(name)) continue;
    ProtoError pe{std::string(kCodeUnsupported), "crit field " + name, {}};
    pe.Resp.supported_pv = {1};
    return Fail(pe.AsError());
  }
  return Ok();
}

}  // namespace korvel::protocol
