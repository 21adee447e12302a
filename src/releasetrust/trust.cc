/*
 * Builds, signs and verifies the trust file, compares it with its successor, and brings keys and
 * signers into one spelling. Build makes a File, Marshal turns it into bytes and Sign signs those
 * bytes. Verify goes the other way: size, root signature, strict parse, form, then the clock, so
 * no JSON is parsed before the signature holds. Both ends pass through check, so a rule added
 * there also applies to files that are already signed.
 */
#include "releasetrust/trust.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <regex>
#include <set>

#include "base/gotext.h"
#include "base/json.h"
#include "crypto/key.h"
#include "protocol/keys.h"

namespace korvel::releasetrust {

// Refusals wrap these values, so callers can tell the kinds apart with Is() whatever detail
// follows.
const Error ErrTrustMalformed = NewError("trust.json: malformed");
const Error ErrTrustSignature =
    NewError("trust.json: the signature doesn't verify under this root");
const Error ErrTrustExpired = NewError("trust.json: expired");
const Error ErrTrustSuccessor = NewError("trust.json: not a valid successor");

namespace {

constexpr int64_t kMaxLifeDays = 1098;
constexpr auto kAhead = std::chrono::hours(24);

Error Malformed(std::string_view detail) { return Error::Wrap(ErrTrustMalformed, detail); }

// The result points into the caller's text and is valid only as long as that text lives.
std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Also true for empty text, so a body that ends right after its JSON value passes.
bool OnlySpace(std::string_view s) { return TrimSpace(s).empty(); }

// Cuts off the fraction, so that the times compared are the same as the times written.
Time Whole(Time t) { return std::chrono::floor<std::chrono::seconds>(t); }

// This text becomes part of the signed bytes. A role added to the enum without its own case would
// fall out of the switch and get the rings text.
std::string Comment(ReleaseKeyRole role) {
  switch (role) {
    case ReleaseKeyRole::kRelease:
      return "online, Key Vault; using it needs a privileged-access approval or a spoken "
             "go-ahead; signs past-canary manifests";
    case ReleaseKeyRole::kCanary:
      return "online, Key Vault; the release workflow: canary-only manifests";
    case ReleaseKeyRole::kRings:
      break;
  }
  return "the release key also signs rings.json";
}

std::string Day(Time t) {
  CivilTime c = Civil(t);
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

}  // namespace

// Writes the text as it was read, so an unknown role goes out unchanged.
void JsonWrite(json::Writer& w, const KeyRole& r) { w.String(r.text_); }

// A role that is not a string is a decoding error, as for any text member.
Status JsonRead(const boost::json::value& v, KeyRole& r) {
  if (!v.is_string()) return Fail(Error::Wrap(kErrUnknownReleaseKeyRole, "not a JSON string"));
  std::string_view text = v.get_string();
  // No match is not an error here: known_ stays empty and check refuses the entry. The text is
  // kept because check quotes it and Keys groups by it.
  r.known_ = FindEnum<ReleaseKeyRole>(text);
  r.text_ = std::string(text);
  return Ok();
}

// Bad hex and a wrong length give the same empty result; 64 hex digits make the 32 bytes wanted.
std::optional<Bytes> EntryKey(const Key& k) {
  std::optional<Bytes> b = HexDecode(k.pubkey);
  if (!b || b->size() != 32) return std::nullopt;
  return b;
}

// Turns raw keys, floors and signers into a File, stopping at the first thing refused. Canary keys
// and floors may be empty; release keys and signers may not.
Result<File> Build(int64_t version, Time issued, Time expires, const std::vector<Bytes>& release,
                   const std::vector<Bytes>& canary, const std::map<std::string, int64_t>& floors,
                   const std::vector<std::string>& signers) {
  if (version <= 0) return Fail(Malformed(fmt::format("version {} (>= 1)", version)));
  if (release.empty()) return Fail(Malformed("no release key"));
  if (signers.empty())
    return Fail(Malformed("no authenticode signer (agents would refuse every Windows executable)"));
  // Cut before comparing: 08:00:00.2 and 08:00:00.9 both become 08:00:00, so such a pair is
  // refused, as their written forms would be equal.
  issued = Whole(issued);
  expires = Whole(expires);
  if (expires <= issued)
    return Fail(Malformed(fmt::format("expires_at {} is not after issued_at {}",
                                      FormatRFC3339(expires), FormatRFC3339(issued))));
  // Exactly 1098 days passes; one second more is refused.
  if (expires - issued > std::chrono::days(kMaxLifeDays))
    return Fail(
        Malformed(fmt::format("expires_at more than {} days after issued_at", kMaxLifeDays)));
  // min_counters starts as an empty map, not as none: with no floors it is written as {}, while
  // null would fail check.
  File f{.type = "korvel-trust",
         .spec = 1,
         .version = version,
         .issued_at = FormatRFC3339(issued),
         .expires_at = FormatRFC3339(expires),
         .min_counters = std::map<std::string, int64_t>{}};
  std::map<std::string, std::string> seen;  // kid -> the role it was first listed under
  // Appends one entry per key. With unique set, a key may appear once over all such calls, so the
  // same key as release and canary is refused, and so is a key given twice as release.
  auto add = [&](const std::vector<Bytes>& keys, ReleaseKeyRole role, bool unique) -> Status {
    for (const Bytes& k : keys) {
      if (k.size() != 32)
        return Fail(Malformed(fmt::format("a {} key is {} bytes", role, k.size())));
      std::string kid = protocol::Kid("ed25519", k);
      if (unique) {
        if (auto it = seen.find(kid); it != seen.end())
          return Fail(
              Malformed(fmt::format("key {} is listed as both {} and {}", kid, it->second, role)));
        seen.emplace(kid, Text(role));
      }
      // The role in front keeps ids distinct when one key has two entries, "release:<kid>" and
      // "rings:<kid>"; check refuses duplicate ids.
      f.release_keys.push_back(Key{.id = Text(role) + ":" + kid,
                                   .pubkey = HexEncode(k),
                                   .added_at = Day(issued),
                                   .comment = Comment(role),
                                   .role = role});
    }
    return Ok();
  };
  // The order of these calls is the order in the file: release, canary, rings.
  KORVEL_TRY(add(release, ReleaseKeyRole::kRelease, true));
  KORVEL_TRY(add(canary, ReleaseKeyRole::kCanary, true));
  // The release keys are already in seen, so this pass must not ask for uniqueness.
  KORVEL_TRY(add(release, ReleaseKeyRole::kRings, false));
  // At most 63 characters, starting with a lower-case letter: "korvel-edge" passes, "Edge" and
  // "1x" don't. Being static, the pattern is compiled once.
  static const std::regex kKind("^[a-z][a-z0-9-]{0,62}$");
  for (const auto& [kind, floor] : floors) {
    if (!std::regex_match(kind, kKind) || floor < 0)
      return Fail(Malformed(fmt::format("min_counters {}={}", kind, floor)));
    (*f.min_counters)[kind] = floor;
  }
  // Holds normalized forms, so one thumbprint given with colons and again without is listed once,
  // at its first place.
  std::set<std::string> have;
  for (const std::string& s : signers) {
    Result<std::string> n = NormalizeSigner(s);
    if (!n) return Fail(Malformed(n.error().text()));
    if (have.insert(*n).second) f.authenticode_signers.push_back(*n);
  }
  // Puts the result through the same form rules that Verify applies later.
  KORVEL_TRY(check(f));
  return f;
}

// The final newline belongs to the signed bytes; dropping it would break the signature.
Result<std::string> Marshal(const File& f) { return json::Indent(json::Marshal(f), "  ") + "\n"; }

Result<std::string> Sign(std::span<const uint8_t> root_private, std::string_view body) {
  if (root_private.size() != 32 && root_private.size() != 64)
    return Fail(fmt::format("trust.json: the root private key is {} bytes", root_private.size()));
  // Both accepted lengths begin with the 32-byte seed; the public half of the long form is not
  // looked at.
  std::optional<crypto::PrivateKey> k = crypto::PrivateKey::Ed25519(root_private.first(32));
  if (!k) return Fail("trust.json: the root private key doesn't load");
  Bytes sig = KORVEL_TRY(k->SignEd25519(AsBytes(body)));
  return HexEncode(sig) + "\n";
}

// The order of these checks decides which fault is reported when a file has several, and tests
// rely on it.
Status check(const File& f) {
  if (f.type != "korvel-trust" || f.spec != 1 || f.version <= 0)
    return Fail(
        Malformed(fmt::format("type {} spec {} version {}", Quote(f.type), f.spec, f.version)));
  if (!f.min_counters) return Fail(Malformed("min_counters is null (write {})"));
  // The two results are tested before they are read, since a failed parse holds no time.
  Result<Time> iss = ParseRFC3339(f.issued_at);
  Result<Time> exp = ParseRFC3339(f.expires_at);
  if (!iss || !exp || *exp <= *iss) return Fail(Malformed("issued_at/expires_at"));
  std::set<std::string> ids;
  bool release = false;
  for (size_t i = 0; i < f.release_keys.size(); ++i) {
    const Key& k = f.release_keys[i];
    std::string id(TrimSpace(k.id));
    // Blanks are trimmed only to spot an empty id; duplicates are compared as written. The insert
    // does the recording, so it must run once per entry.
    if (id.empty() || !ids.insert(k.id).second)
      return Fail(
          Malformed(fmt::format("release_keys[{}] id {} missing or duplicate", i, Quote(k.id))));
    // The key is tested before the role, so an entry with both wrong is reported for its pubkey.
    if (!EntryKey(k)) return Fail(Malformed(fmt::format("release_keys[{}] pubkey", i)));
    if (!k.role.known())
      return Fail(Malformed(fmt::format("release_keys[{}] role {}", i, Quote(k.role.text()))));
    // One release entry is enough, but a file with canary or rings keys alone is refused below.
    release = release || k.role == ReleaseKeyRole::kRelease;
  }
  if (!release) return Fail(Malformed("no release-role key"));
  // A floor of 0 is allowed.
  for (const auto& [kind, v] : *f.min_counters)
    if (v < 0) return Fail(Malformed(fmt::format("min_counters[{}] = {}", kind, v)));
  // Signers must already be in normal form: a thumbprint with colons, which Build would convert,
  // is refused here.
  for (const std::string& s : f.authenticode_signers) {
    Result<std::string> n = NormalizeSigner(s);
    if (!n || *n != s) return Fail(Malformed(fmt::format("authenticode signer {}", Quote(s))));
  }
  return Ok();
}

// Takes the body as raw bytes because the signature covers them; parsing and writing it again
// first could change them.
Result<File> Verify(std::span<const uint8_t> root_pub, std::string_view body,
                    std::string_view sig_file, Time now) {
  if (root_pub.size() != 32)
    return Fail(
        Error::Wrap(ErrTrustSignature, fmt::format("the root key is {} bytes", root_pub.size())));
  // Comes first, so an oversized body is refused before any hashing or parsing. 1048576 bytes
  // pass, 1048577 don't.
  if (body.size() > kMaxTrustBytes)
    return Fail(
        Malformed(fmt::format("{} bytes (agents fetch at most {})", body.size(), kMaxTrustBytes)));
  // Sign ends the file with a newline, which has to go before the hex is decoded.
  std::optional<Bytes> sig = HexDecode(TrimSpace(sig_file));
  std::optional<crypto::PublicKey> root = crypto::PublicKey::Ed25519(root_pub);
  // The order matters: each value is tested before it is used. Every failure here gives the same
  // plain error, with no hint as to which part was wrong.
  if (!sig || sig->size() != 64 || !root || !root->VerifyEd25519(AsBytes(body), *sig))
    return Fail(ErrTrustSignature);
  // Splits the body after its first JSON value. For a body followed by "{}", the first part parses
  // and the rest is refused below; a final newline passes.
  size_t end = json::FirstValueEnd(body);
  File f;
  if (Status st = json::UnmarshalStrict(body.substr(0, end), &f); !st)
    return Fail(Malformed(st.error().text()));
  if (!OnlySpace(body.substr(end))) return Fail(Malformed("data after the JSON object"));
  // Must come before the times are read: check proves that both parse, and the dereferences below
  // depend on it.
  KORVEL_TRY(check(f));
  Time iss = *ParseRFC3339(f.issued_at);
  // Leaves room for a slow clock: an issue time up to and including 24 hours ahead passes.
  if (iss > now + kAhead)
    return Fail(Malformed(fmt::format("issued_at {} is in the future", f.issued_at)));
  // A file is already expired at the very second of expires_at.
  if (*ParseRFC3339(f.expires_at) <= now)
    return Fail(Error::Wrap(ErrTrustExpired, fmt::format("at {}", f.expires_at)));
  return f;
}

// Compares versions and floors only; signature, form and expiry are left to Verify. Versions may
// skip numbers, so 4 to 9 is fine, but 4 to 4 is not.
Status CheckSuccessor(const File& in_force, const File& next) {
  if (next.version <= in_force.version)
    return Fail(Error::Wrap(ErrTrustSuccessor, fmt::format("version {} is not above {}",
                                                           next.version, in_force.version)));
  if (!in_force.min_counters) return Ok();
  // Walks the floors in force, so kinds that are new in next need no check. The first falling kind
  // in sorted order is the one reported.
  for (const auto& [kind, old] : *in_force.min_counters) {  // a std::map: sorted
    // A missing kind stays at 0: dropping a floor of 3 is refused, dropping a floor of 0 is not.
    int64_t now = 0;
    if (next.min_counters)
      if (auto it = next.min_counters->find(kind); it != next.min_counters->end()) now = it->second;
    if (now < old)
      return Fail(Error::Wrap(ErrTrustSuccessor,
                              fmt::format("min_counters[{}] falls from {} to {}", kind, old, now)));
  }
  return Ok();
}

// A release key shows up under "release" and "rings" with the same id. A pubkey that isn't hex
// gets the id of empty bytes instead of an error; check refuses such entries.
std::map<std::string, std::vector<std::string>> Keys(const File& f) {
  std::map<std::string, std::vector<std::string>> out;
  for (const Key& k : f.release_keys) {
    std::optional<Bytes> b = HexDecode(k.pubkey);
    out[k.role.text()].push_back(protocol::Kid("ed25519", b ? *b : Bytes{}));
  }
  return out;
}

Result<Bytes> DecodePub(std::string_view text) {
  std::string_view t = TrimSpace(text);
  // The length settles the format: 64 hex digits would also read as base64, but as 48 bytes, so
  // hex is tried first and each try must give 32.
  if (std::optional<Bytes> b = HexDecode(t); b && b->size() == 32) return *b;
  while (!t.empty() && t.back() == '=') t.remove_suffix(1);
  // The padding is gone by now, so padded and unpadded text take the same path.
  if (std::optional<Bytes> b = B64UrlDecode(t); b && b->size() == 32) return *b;
  if (std::optional<Bytes> b = StdB64RawDecode(t); b && b->size() == 32) return *b;
  return Fail("public key: want 64 hex characters or base64 of 32 bytes");
}

// Checks in turn the JSON, the file type, the role, the key and last the key id, so a file for
// another role is refused before its key is decoded.
Result<Bytes> ParsePub(std::string_view file, std::string_view role) {
  std::string_view t = TrimSpace(file);
  if (t.empty() || t.front() != '{')
    return Fail(
        "public key file: not the JSON that `release-sign keygen --vault <name> --pub-out "
        "<file>` writes (a bare key names no role); refusing");
  size_t end = json::FirstValueEnd(t);
  PubFile p;
  Status st = json::UnmarshalStrict(t.substr(0, end), &p);
  // Looks at the rest only after a good parse, so a parse error isn't replaced by this one.
  if (st && !OnlySpace(t.substr(end))) st = Fail("trailing data");
  if (!st) return Fail("public key file: " + st.error().text());
  if (p.v != 1 || p.type != "korvel-online-pub")
    return Fail(
        fmt::format("public key file: type {} v{}, want korvel-online-pub v1", Quote(p.type), p.v));
  if (p.role != role)
    return Fail(fmt::format("public key file is a {} key, not {}: check PUBLIC-IN", Quote(p.role),
                            Quote(role)));
  Bytes key = KORVEL_TRY(DecodePub(p.pubkey));
  // The id is worked out again from the key, so a file whose key or id was changed alone is
  // refused.
  std::string kid = protocol::Kid("ed25519", key);
  if (kid != p.kid)
    return Fail(fmt::format("public key file: its kid {} doesn't match its key ({})", p.kid, kid));
  return key;
}

Result<std::string> NormalizeThumbprint(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) {
    // Separators are skipped anywhere, so 20 pairs joined by 19 colons, 59 characters, come down
    // to 40.
    if (c == ' ' || c == ':') continue;
    // Other characters are kept as they are, so the test below refuses them instead of losing them
    // silently.
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  bool ok = out.size() == 40 && std::all_of(out.begin(), out.end(), [](char c) {
              return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
            });
  if (!ok)
    return Fail(
        fmt::format("authenticode thumbprint {}: want 40 hex characters (SHA-1)", Quote(text)));
  return out;
}

Result<std::string> NormalizeSigner(std::string_view text) {
  std::string_view t = TrimSpace(text);
  auto lower = [](std::string_view s) {
    std::string o(s);
    for (char& c : o)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return o;
  };
  // The prefix counts in either case. Without it the untrimmed text is passed on, so an error
  // quotes what the caller gave.
  if (t.size() < 4 || lower(t.substr(0, 4)) != "eku:") return NormalizeThumbprint(text);
  std::string_view rest = t.substr(4);
  std::vector<int64_t> arcs;
  std::vector<std::string_view> parts;
  // Empty pieces are kept, so "1..3" or a bare "eku:" yields an empty arc, which is refused below.
  for (size_t start = 0;;) {
    size_t dot = rest.find('.', start);
    parts.push_back(
        rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::string_view a : parts) {
    int64_t v = 0;
    bool digits =
        !a.empty() && std::all_of(a.begin(), a.end(), [](char c) { return c >= '0' && c <= '9'; });
    // Refuses leading zeros, so "01" fails and "0" passes. An OID then has one spelling, which
    // matters as signers are compared as text.
    bool canonical = digits && (a.size() == 1 || a[0] != '0');
    // from_chars would accept a minus sign, which the digit test rules out; an arc too large for
    // int64_t comes back as an error in ec.
    auto [p, ec] = std::from_chars(a.data(), a.data() + a.size(), v);
    if (!canonical || ec != std::errc() || p != a.data() + a.size())
      return Fail(fmt::format("authenticode signer {}: not a dotted OID", Quote(text)));
    arcs.push_back(v);
  }
  static constexpr int64_t kPrefix[] = {1, 3, 6, 1, 4, 1, 311, 97};
  // The length test comes first because the other two read arcs up to index 8. "...311.97.5" has
  // nine arcs and fails; "...311.97.5.7" has ten and passes.
  bool ok = arcs.size() >= 10 && std::equal(std::begin(kPrefix), std::end(kPrefix), arcs.begin()) &&
            arcs[8] != 1;
  if (!ok)
    return Fail(
        fmt::format("authenticode signer {}: not an Artifact Signing certificate-profile EKU "
                    "(1.3.6.1.4.1.311.97.<profile>)",
                    Quote(text)));
  // Written from the parsed numbers with a lower-case prefix, so normalizing the result again
  // changes nothing, as check requires.
  std::string out = "eku:";
  for (size_t i = 0; i < arcs.size(); ++i) out += (i ? "." : "") + std::to_string(arcs[i]);
  return out;
}

}  // namespace korvel::releasetrust
