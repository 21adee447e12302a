/*
 * Builds, writes, reads and verifies signed envelopes. Seal signs the bytes of SigningInput and
 * stores body and signature as base64url text; Marshal turns the record into JSON. On the way back
 * ParseEnvelope checks the form only, and Verify rebuilds the signing bytes from p and the decoded
 * b. The signature therefore covers purpose and body, not the JSON around them, while alg and kid
 * are compared with the caller's key.
 */
#include "protocol/envelope.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "base/gcc_warnings.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/sha256.h"
#include "protocol/errors.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {
namespace {

// Part of each signed message, so a change of one byte here makes existing signatures fail.
constexpr std::string_view kLabel = "korvel/1/";

// ParseEnvelope relies on this list: its last branch takes a name it has not matched to be "s". A
// name added here needs its own branch there, or its value would land in s.
constexpr std::array<std::string_view, 7> kEnvelopeFields = {"tv",  "p", "kid", "alg",
                                                             "pub", "b", "s"};

// A top-level member as the second pass reads it: its resolved name and, for
// scalars, the value token.
struct Member {
  // The name is an owned, unescaped copy, but raw points into the parsed text, so a Member must
  // not outlive that text. For objects and arrays raw stays empty.
  std::string name;
  detail::Tok kind;
  std::string_view raw;
};

// Reads the members of a text that CheckStrict has passed. Nested values are
// skipped and reported with the kind of their opening token.
std::vector<Member> TopMembers(std::string_view data) {
  std::vector<Member> out;
  detail::Tokenizer tz(data);
  // Depth 1 is directly inside the top object. In {"tv":1,"p":["x"]} the brace raises depth to 1,
  // tv takes the number, p takes the kind of the bracket, and "x" is skipped at depth 2.
  int depth = 0;
  bool pending = false;  // a name was read; its value comes next
  for (;;) {
    Result<detail::Token> t = tz.Next();
    if (!t || t->kind == detail::Tok::kEnd) break;  // cannot happen after the check
    switch (t->kind) {
      case detail::Tok::kBeginObject:
      case detail::Tok::kBeginArray:
        if (depth == 1 && pending) {
          out.back().kind = t->kind;
          pending = false;
        }
        ++depth;
        continue;
      case detail::Tok::kEndObject:
      case detail::Tok::kEndArray:
        --depth;
        continue;
      default:
        break;
    }
    if (depth != 1) continue;
    if (t->key) {
      // kEnd holds the place until the value token arrives and overwrites it.
      out.push_back(Member{detail::Unquote(t->raw), detail::Tok::kEnd, {}});
      pending = true;
    } else if (pending) {
      out.back().kind = t->kind;
      out.back().raw = t->raw;
      pending = false;
    }
  }
  return out;
}

// Decodes a member into a text field: a string, or null for empty.
bool ReadText(const Member& m, std::string* out) {
  // Null leaves the target untouched, so the result is empty only because a new Envelope starts
  // with empty texts. ReadInt depends on the default 0 in the same way.
  if (m.kind == detail::Tok::kNull) return true;
  if (m.kind != detail::Tok::kString) return false;
  *out = m.raw.find('\\') == std::string_view::npos ? std::string(m.raw) : detail::Unquote(m.raw);
  return true;
}

// Decodes a member into a 64-bit integer: digits only (no fraction, no
// exponent), in range; null for 0.
bool ReadInt(const Member& m, int64_t* out) {
  if (m.kind == detail::Tok::kNull) return true;
  if (m.kind != detail::Tok::kNumber) return false;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(m.raw.data(), m.raw.data() + m.raw.size(), v);
  // from_chars stops at the first character that doesn't fit, so 1.0 and 1e0 end before the token
  // does and are refused. A number too large for 64 bits sets ec.
  if (ec != std::errc() || end != m.raw.data() + m.raw.size()) return false;
  *out = v;
  return true;
}

}  // namespace

bool ValidPurpose(std::string_view purpose) {
  return std::find(kPurposes.begin(), kPurposes.end(), purpose) != kPurposes.end();
}

Bytes SigningInput(std::string_view purpose, std::span<const uint8_t> body) {
  Bytes out;
  out.reserve(kLabel.size() + purpose.size() + 1 + body.size());
  KORVEL_GCC_IGNORE("-Wstringop-overflow")  // g++ 12 misses the reserve above
  out.insert(out.end(), kLabel.begin(), kLabel.end());
  KORVEL_GCC_IGNORE_END
  out.insert(out.end(), purpose.begin(), purpose.end());
  // No purpose of the set contains a newline, so the first one marks where the purpose ends and
  // the body begins, whatever the body holds.
  out.push_back('\n');
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

std::string Envelope::Marshal() const {
  std::string out;
  out.reserve(64 + p.size() + kid.size() + alg.size() + pub.size() + b.size() + s.size());
  out += "{\"tv\":";
  out += std::to_string(tv);
  out += ",\"p\":";
  json::AppendQuoted(out, p);
  out += ",\"kid\":";
  json::AppendQuoted(out, kid);
  out += ",\"alg\":";
  json::AppendQuoted(out, alg);
  // An absent pub and an empty one parse to the same record, so leaving it out loses nothing.
  if (!pub.empty()) {
    out += ",\"pub\":";
    json::AppendQuoted(out, pub);
  }
  out += ",\"b\":";
  json::AppendQuoted(out, b);
  out += ",\"s\":";
  json::AppendQuoted(out, s);
  out += "}";
  return out;
}

Result<Bytes> Envelope::Body() const {
  std::optional<Bytes> body = B64UrlDecode(b);
  if (!body) return Fail(Error::Wrap(kErrNotStrictJSON, "body isn't base64url"));
  return std::move(*body);
}

Result<PublicKey> Envelope::EmbeddedKey() const {
  if (pub.empty()) return Fail(kErrUnauthenticated);
  std::optional<Bytes> raw = B64UrlDecode(pub);
  if (!raw) return Fail(kErrUnauthenticated);
  PublicKey key{alg, std::move(*raw)};
  // A match ties pub to kid but doesn't show that the sender holds the private key; that takes
  // Verify with the returned key.
  if (!key.Validate() || key.Kid() != kid) return Fail(kErrUnauthenticated);
  return key;
}

Result<Bytes> Envelope::Verify(const PublicKey& key) const {
  if (key.Alg != alg || key.Kid() != kid) return Fail(kErrUnauthenticated);
  Result<Bytes> body = Body();
  // Body's own error is replaced, so a caller sees the same refusal for bad coding, a wrong key
  // and a bad signature.
  if (!body) return Fail(kErrUnauthenticated);
  std::optional<Bytes> sig = B64UrlDecode(s);
  if (!sig) return Fail(kErrUnauthenticated);
  if (!key.VerifySig(SigningInput(p, *body), *sig)) return Fail(kErrUnauthenticated);
  return body;
}

Result<Bytes> Envelope::VerifyAs(std::string_view purpose, const PublicKey& key) const {
  // Compared first, so a genuine envelope for another purpose gives kErrPurpose rather than
  // kErrUnauthenticated.
  if (p != purpose) return Fail(kErrPurpose);
  return Verify(key);
}

Result<Envelope> Seal(const Signer& signer, std::string_view purpose, std::span<const uint8_t> body,
                      bool with_pub) {
  if (!ValidPurpose(purpose)) return Fail(kErrPurpose);
  Bytes sig = KORVEL_TRY(signer.Sign(SigningInput(purpose, body)));
  // kid, alg and pub all come from this one key, which is what Verify and EmbeddedKey later
  // compare.
  PublicKey pub = signer.Public();
  Envelope env;
  env.tv = 1;
  env.p = std::string(purpose);
  env.kid = pub.Kid();
  env.alg = pub.Alg;
  if (with_pub) env.pub = B64UrlEncode(pub.Raw);
  env.b = B64UrlEncode(body);
  env.s = B64UrlEncode(sig);
  return env;
}

Result<Envelope> ParseEnvelope(std::string_view data, size_t limit) {
  // Must come first: TopMembers has no error path of its own, and the refusal of duplicate keys
  // here means that no field is written twice.
  KORVEL_TRY(CheckStrict(data, limit));
  std::vector<Member> members = TopMembers(data);
  // A separate pass over the names, so an unknown member is reported even when a known one before
  // it has the wrong type.
  for (const Member& m : members)
    if (std::find(kEnvelopeFields.begin(), kEnvelopeFields.end(), m.name) == kEnvelopeFields.end())
      return Fail(Error::Wrap(kErrNotStrictJSON, "unknown envelope field " + Quote(m.name)));
  Envelope env;
  for (const Member& m : members) {
    bool ok = m.name == "tv"    ? ReadInt(m, &env.tv)
              : m.name == "p"   ? ReadText(m, &env.p)
              : m.name == "kid" ? ReadText(m, &env.kid)
              : m.name == "alg" ? ReadText(m, &env.alg)
              : m.name == "pub" ? ReadText(m, &env.pub)
              : m.name == "b"   ? ReadText(m, &env.b)
                                : ReadText(m, &env.s);
    if (!ok) return Fail(kErrNotStrictJSON);
  }
  // A missing or null tv is still 0 and fails here.
  if (env.tv != 1) return Fail(fmt::format("protocol: unsupported envelope version {}", env.tv));
  if (!ValidPurpose(env.p)) return Fail(kErrPurpose);
  // Absent, null and "" all look the same by now. pub is not in the list because it is optional.
  if (env.kid.empty() || env.alg.empty() || env.b.empty() || env.s.empty())
    return Fail(Error::Wrap(kErrNotStrictJSON, "missing envelope field"));
  return env;
}

std::string BodyHash(std::span<const uint8_t> body) { return B64UrlEncode(Sha256(body)); }

// Covers the text as given, so the same members with other spacing or order hash differently.
std::string EnvelopeHash(std::span<const uint8_t> envelope) {
  return B64UrlEncode(Sha256(envelope));
}

}  // namespace korvel::protocol
