/*
 * Opens signed device documents, keeps them from being rolled back, and judges node contents and
 * restarts. OpenDoc turns an envelope into a verified record with decoded content, but knows
 * nothing of generations. For that a caller asks DocState::Check and, once the document is
 * applied, records it with Commit.
 */
#include "protocol/documents.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/sha256.h"
#include "protocol/envelope.h"
#include "protocol/errors.h"
#include "protocol/strict_json.h"

namespace korvel::protocol {

std::string ContentFP(std::span<const uint8_t> content) { return Sha256Hex(content); }

Result<OpenedDoc> OpenDoc(std::string_view raw, const KeyLookup& lookup) {
  Envelope env = KORVEL_TRY(ParseEnvelope(raw, kDocLimit));
  // Tested before the lookup, so an envelope for another purpose costs no key search.
  if (env.p != "doc") return Fail(kErrPurpose);
  // The lookup's own error is passed on unchanged, so callers can tell an unknown key from a bad
  // signature.
  PublicKey key = KORVEL_TRY(lookup(env.kid));
  Bytes body = KORVEL_TRY(env.Verify(key));
  OpenedDoc out;
  KORVEL_TRY(DecodeStrict(body, kDocLimit, &out.doc));
  std::optional<Bytes> content = B64UrlDecode(out.doc.content);
  if (!content) return Fail(Error::Wrap(kErrNotStrictJSON, "content isn't base64url"));
  // The fingerprint covers the decoded bytes, not their base64url text, and is compared as
  // lower-case hex, so upper-case digits are refused.
  if (ContentFP(*content) != out.doc.fp) return Fail(kErrDocFingerprint);
  out.content = std::move(*content);
  return out;
}

Status DocState::Check(int64_t at_epoch, const Doc& d) const {
  if (!gens || at_epoch != epoch) return Ok();
  int64_t stored = 0;
  // A kind not yet recorded counts as generation 0, so its first document needs at least 1.
  if (auto it = gens->find(d.kind); it != gens->end()) stored = it->second;
  if (stored >= d.gen)
    return Fail(
        Error::Wrap(kErrDocRollback, fmt::format("{} gen {} <= {}", d.kind, d.gen, stored)));
  return Ok();
}

// Stores the generation without comparing it, so Check must have passed first. A change of epoch
// drops the entries of all kinds, not just this one.
void DocState::Commit(int64_t at_epoch, const Doc& d) {
  if (!gens || at_epoch != epoch) {
    epoch = at_epoch;
    gens.emplace();
  }
  (*gens)[d.kind] = d.gen;
}

// Takes copies because it sorts them. Duplicates count: {"a"} against {"a", "a"} gives "restart".
std::string ApplyFor(std::vector<std::string> old_cas, std::vector<std::string> new_cas) {
  std::sort(old_cas.begin(), old_cas.end());
  std::sort(new_cas.begin(), new_cas.end());
  return old_cas == new_cas ? "" : "restart";
}

bool ValidImageDigest(std::string_view text) {
  constexpr std::string_view kPrefix = "sha256:";
  if (text.size() != kPrefix.size() + 64 || !text.starts_with(kPrefix)) return false;
  return IsLowerHex(text.substr(kPrefix.size()));
}

Result<NodeDoc> ParseNodeDoc(std::string_view content) {
  auto fail = [](const Error& e) { return Fail(Error::Prefix("node doc", e)); };
  Result<size_t> len = detail::FirstValueLength(content);
  if (!len) return fail(len.error());
  // Only the first value is parsed, so text after it is ignored.
  Result<boost::json::value> value = json::Parse(content.substr(0, *len));
  if (!value) return fail(value.error());
  NodeDoc nd;
  if (const boost::json::object* o = value->if_object()) {
    // Members are judged in order, so the first unknown member or the first
    // bad value is the one reported.
    for (const auto& m : *o) {
      if (m.key() != "v" && m.key() != "image")
        return fail(Error::New("json: unknown field " + Quote(m.key())));
      // Decoding a member alone ties an error to that member; probe is then thrown away, and the
      // whole value is decoded below.
      boost::json::object one;
      one.emplace(m.key(), m.value());
      NodeDoc probe;
      if (Status st = json::FromValue(boost::json::value(std::move(one)), &probe); !st)
        return fail(st.error());
    }
  }
  if (Status st = json::FromValue(*value, &nd); !st) return fail(st.error());
  // Also catches missing members and a bare null, which leave v at 0.
  if (nd.v != 1 || !ValidImageDigest(nd.image))
    return Fail(
        fmt::format("node doc: v {}, image {} (v 1, sha256:<64 hex>)", nd.v, Quote(nd.image)));
  return nd;
}

}  // namespace korvel::protocol
