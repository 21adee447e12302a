// Feeds outside bytes to the strict JSON check and the envelope parser, and
// checks what must hold for every input: the check never crashes, a text it
// passes is exactly one JSON value, and a parsed envelope survives being
// written and parsed again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/envelope.h"
#include "protocol/strict_json.h"

using namespace korvel;
using namespace korvel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  Status strict = CheckStrict(in, kDocLimit);
  if (strict) {
    // A passing text is one value followed by nothing but blanks.
    Result<size_t> len = protocol::detail::FirstValueLength(in);
    if (!len) std::abort();
    for (char c : in.substr(*len))
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') std::abort();
  } else if (!Is(strict.error(), kErrNotStrictJSON)) {
    std::abort();
  }

  Result<Envelope> env = ParseEnvelope(in, kDocLimit);
  if (env) {
    if (!strict) std::abort();
    Result<Envelope> again = ParseEnvelope(env->Marshal(), kDocLimit);
    if (!again || !(*again == *env)) std::abort();
    (void)env->Body();
    (void)env->EmbeddedKey();
  }

  // Every string token resolves without fault.
  protocol::detail::Tokenizer tz(in);
  for (int i = 0; i < 1000; ++i) {
    Result<protocol::detail::Token> t = tz.Next();
    if (!t || t->kind == protocol::detail::Tok::kEnd) break;
    if (t->kind == protocol::detail::Tok::kString) (void)protocol::detail::Unquote(t->raw);
  }
  return 0;
}
