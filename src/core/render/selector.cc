#include "core/render/selector.h"

#include <boost/json/parser.hpp>
#include <system_error>

#include "base/gotext.h"
#include "core/service/errors.h"

namespace korvel::core {

namespace selector {

constexpr std::string_view kSpace = " \t\n\r\v\f";

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

Error undecodable(const Error& cause) { return Error::Wrap(kErrRenderInput, cause.text()); }

// The length of the first JSON value at the start of text (trailing text
// is left unread); 0 when it doesn't parse.
size_t firstValueLength(std::string_view text) {
  boost::json::parser p;
  boost::system::error_code ec;
  size_t n = p.write_some(text.data(), text.size(), ec);
  return ec ? 0 : n;
}

}  // namespace selector

Result<RuleSelector> DecodeSelector(std::string_view raw) {
  std::string_view text = selector::trim(raw);
  if (text.empty()) return RuleSelector{};
  size_t n = selector::firstValueLength(text);
  // A first value that doesn't parse: the decoder's own text of the fault.
  auto value = json::Parse(n == 0 ? text : text.substr(0, n));
  if (!value) return Fail(selector::undecodable(value.error()));
  if (value->is_object())
    for (const auto& member : value->as_object()) {
      std::string_view key = member.key();
      if (key != "groups" && key != "devices" && key != "kinds")
        return Fail(selector::undecodable(Error::New("json: unknown field " + Quote(key))));
    }
  RuleSelector sel;
  if (Status st = json::FromValue(*value, &sel); !st)
    return Fail(selector::undecodable(st.error()));
  return sel;
}

Status decodeInputWith(std::string_view raw,
                       const std::function<Status(std::string_view)>& decode) {
  std::string_view text = selector::trim(raw);
  if (text.empty()) return Ok();
  if (Status st = decode(text); !st) return Fail(selector::undecodable(st.error()));
  return Ok();
}

}  // namespace korvel::core
