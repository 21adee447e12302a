#include "protocol/answers.h"

namespace korvel::protocol {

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
