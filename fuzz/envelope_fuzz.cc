// Feeds outside bytes to the strict JSON check and the envelope parser, and
// checks what must hold for every input: the check never crashes, a text it
// passes is exactly one JSON value, and a parsed envelope survives being
// written and parsed again unchanged.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "harness.h"
#include "protocol/envelope.h"
#include "protocol/strict_json.h"

using namespace korvel;
using namespace korvel::protocol;

KORVEL_FUZZ_TARGET(envelope) {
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
    fuzz::Reached("envelope round trip");
    (void)env->Body();
    (void)env->EmbeddedKey();
  }

  // The input as a body that the harness's own key seals (its key embedded,
  // the purpose picked by the input's length): what reads back must verify
  // to exactly the input, so mutated bodies reach the signature check too.
  static const std::shared_ptr<Ed25519Signer> own = [] {
    std::array<uint8_t, 32> seed;
    seed.fill(9);
    return NewEd25519Signer(Ed25519KeyFromSeed(seed));
  }();
  const std::string_view purpose = kPurposes[size % kPurposes.size()];
  if (Result<Envelope> sealed = Seal(*own, purpose, in, true); sealed) {
    if (Result<Envelope> back = ParseEnvelope(sealed->Marshal(), kDocLimit); back) {
      fuzz::Reached("envelope signature check");
      Result<PublicKey> key = back->EmbeddedKey();
      if (!key || !(*key == own->Public())) std::abort();
      Result<Bytes> body = back->VerifyAs(purpose, *key);
      if (!body || *body != Bytes(in.begin(), in.end())) std::abort();
    }
  } else {
    std::abort();  // every purpose of the set seals any bytes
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
