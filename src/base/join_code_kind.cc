#include "base/join_code_kind.h"

#include <array>
#include <boost/json/value.hpp>
#include <string>

#include "base/enum_text.h"
#include "base/json.h"

namespace korvel {
namespace {

// In the order of the enumerators; made on first use, so a caller's static
// initialiser may use them.
const std::array<std::string, 4>& joinCodeKindTexts() {
  static const std::array<std::string, 4> texts = {"device", "fleet", "infra", "placement"};
  return texts;
}

}  // namespace

const std::string& Text(JoinCodeKind k) { return joinCodeKindTexts().at(static_cast<size_t>(k)); }

Result<JoinCodeKind> ParseJoinCodeKind(std::string_view s) {
  return ParseEnumText<JoinCodeKind>(joinCodeKindTexts(), s, kErrUnknownJoinCodeKind);
}

void JsonWrite(json::Writer& w, JoinCodeKind k) { w.String(Text(k)); }
Status JsonRead(const boost::json::value& v, JoinCodeKind& k) {
  return ReadEnumJson(joinCodeKindTexts(), v, k, kErrUnknownJoinCodeKind);
}

}  // namespace korvel
