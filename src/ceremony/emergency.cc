/*
 * Makes an emergency key as three part sheets, turns pasted sheets back into the key, and builds
 * the message that key signs. RebuildEmergency walks the paste line by line: a title opens a part,
 * and the set id and share lines after it fill that part, so their order matters. NewEmergencyKey
 * splits a new secret, renders one sheet per share and then runs the rendered text of each pair
 * through RebuildEmergency before it returns. The functions share no state.
 */
#include "ceremony/emergency.h"

#include <fmt/format.h>

#include <cctype>
#include <memory>

#include "base/sha256.h"
#include "ceremony/keys.h"
#include "ceremony/setid.h"
#include "ceremony/sheet.h"
#include "protocol/keys.h"

namespace korvel::ceremony {

// The set id is upper-cased so that 1a2b-3c4d gives the same bytes as 1A2B-3C4D; a missing hyphen
// isn't put back and would give another message. The length before each field keeps org_a with
// kid-1 apart from org_ak with id-1.
std::string EmergencyMessage(std::string_view org, std::string_view kid, std::string_view set_id) {
  std::string set(set_id);
  for (char& ch : set) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  LengthPrefixed m("korvel/1/owner-emergency");
  m.Add(org).Add(kid).Add(set);
  return m.bytes();
}

void EmergencyKey::Wipe() {
  for (FixedBuf& p : Parts) p.Wipe();
}

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view skipSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}

// "KORVEL EMERGENCY KEY\s+E(\d+)" anywhere in the line: the digits.
bool matchTitle(std::string_view line, std::string_view* digits) {
  constexpr std::string_view kTitle = "KORVEL EMERGENCY KEY";
  for (size_t at = line.find(kTitle); at != std::string_view::npos;
       at = line.find(kTitle, at + 1)) {
    std::string_view rest = line.substr(at + kTitle.size());
    std::string_view after = skipSpace(rest);
    // Equal sizes mean that no space was skipped, and at least one is required before the E.
    if (after.size() == rest.size() || after.empty() || after[0] != 'E') continue;
    after.remove_prefix(1);
    size_t n = 0;
    while (n < after.size() && isDigit(after[n])) ++n;
    if (n == 0) continue;
    *digits = after.substr(0, n);
    return true;
  }
  return false;
}

// "^\s*set id:\s*([0-9A-Fa-f]{4}-?[0-9A-Fa-f]{4})\s*$": the id.
bool matchSetLine(std::string_view line, std::string_view* id) {
  std::string_view s = skipSpace(line);
  if (!s.starts_with("set id:")) return false;
  s = skipSpace(s.substr(7));
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  auto hex4 = [](std::string_view t) {
    return t.size() >= 4 && isHex(t[0]) && isHex(t[1]) && isHex(t[2]) && isHex(t[3]);
  };
  if (s.size() == 9 && s[4] == '-' && hex4(s) && hex4(s.substr(5))) return *id = s, true;
  if (s.size() == 8 && hex4(s) && hex4(s.substr(4))) return *id = s, true;
  return false;
}

// "^\s*line (\d):\s*(.+)$": the line number and the rest.
bool matchShareLine(std::string_view line, int* number, std::string_view* rest) {
  std::string_view s = skipSpace(line);
  if (s.size() < 7 || !s.starts_with("line ") || !isDigit(s[5]) || s[6] != ':') return false;
  std::string_view after = s.substr(7);
  if (after.empty()) return false;
  std::string_view t = skipSpace(after);
  *rest = t.empty() ? after.substr(after.size() - 1) : t;
  *number = s[5] - '0';
  return true;
}

// One pasted part. set stays empty until the set id line is read. y holds four lines of 8 bytes,
// and present[i] records that line i + 1 arrived, which the bytes of y alone couldn't show.
struct Part {
  int number = 0;
  std::string set;
  SetBytes raw{};
  std::array<uint8_t, 32> y{};
  std::array<bool, 4> present{};
  ~Part() { Zero(y); }
};

}  // namespace

Status RebuildEmergency(std::string_view text, EmergencyPrivate& out) {
  // Cleared first, so a refusal leaves out all zero even if the caller passed in an old key.
  Zero(out);
  // Each part sits in its own allocation, so the list may grow without
  // moving a part's bytes.
  std::vector<std::unique_ptr<Part>> parts;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view digits, id, value;
    int number = 0;
    if (matchTitle(line, &digits)) {
      // A number of two or more digits becomes 0 and is refused, even 01.
      int n = digits.size() == 1 ? digits[0] - '0' : 0;
      if (n < 1 || n > 3)
        return Fail(fmt::format("part E{}: not a part of a three-part key", digits));
      parts.push_back(std::make_unique<Part>());
      parts.back()->number = n;
      continue;
    }
    if (parts.empty()) continue;
    Part& p = *parts.back();
    if (matchSetLine(line, &id)) {
      auto set = ParseSetID(id);
      if (!set) return Fail(set.error());
      p.set = set->text;
      p.raw = set->raw;
      continue;
    }
    if (matchShareLine(line, &number, &value)) {
      // ParseLine takes the set's bytes to check a line, so the set id must come before the share
      // lines of its part.
      if (p.set.empty() || number < 1 || number > 4)
        return Fail(
            fmt::format("part E{}: line {} before its set id, or no such line", p.number, number));
      std::array<uint8_t, 8> got{};
      Status st = ParseLine(p.raw, static_cast<uint8_t>(p.number), number, value, got);
      if (!st)
        return Fail(Error::Wrapped(
            fmt::format("part E{}, line {}: {}", p.number, number, st.error().text()), st.error()));
      std::copy(got.begin(), got.end(), p.y.begin() + (number - 1) * 8);
      Zero(got);
      p.present[number - 1] = true;
    }
  }
  if (parts.size() < 2)
    return Fail(fmt::format("need {} parts of your emergency key, got {}", 2, parts.size()));
  std::array<bool, 4> seen{};
  // Each pasted part is checked, a third one too, though just the first two are combined: a
  // damaged third part refuses the whole paste.
  for (const auto& p : parts) {
    if (!(p->present[0] && p->present[1] && p->present[2] && p->present[3]))
      return Fail(fmt::format("part E{} is missing lines", p->number));
    if (p->set != parts[0]->set)
      return Fail("the parts are of different keys (their set ids differ)");
    if (seen[p->number])
      return Fail(fmt::format("part E{} is given twice: use two different parts", p->number));
    seen[p->number] = true;
  }
  std::vector<Share> two(2);
  for (size_t i = 0; i < 2; ++i) {
    two[i].X = static_cast<uint8_t>(parts[i]->number);
    two[i].Y.assign(parts[i]->y.begin(), parts[i]->y.end());
  }
  auto seed = Combine(two);
  for (Share& s : two) s.Wipe();
  if (!seed) return Fail(seed.error());
  out = protocol::Ed25519KeyFromSeed(std::span<const uint8_t, 32>(seed->data(), 32));
  Zero(*seed);
  // Shares of different secrets can still combine to some seed, so the set id is computed again
  // from the public half, bytes 32 to 63, and compared with the printed one.
  if (SetID(KeyKind::kEmergency, std::span<const uint8_t>(out.data() + 32, 32)) != parts[0]->set) {
    Zero(out);
    return Fail(
        "the parts don't rebuild the key their set id names (a mistyped line that passed its "
        "check, or parts of different keys)");
  }
  return Ok();
}

Result<EmergencyKey> NewEmergencyKey(const RandomSource& random, std::string_view date) {
  std::array<uint8_t, 32> secret{};
  Status st = NewSecret(KeyKind::kEmergency, secret, random);
  if (!st) return Fail(st.error());
  auto pub = PublicFromSecret(KeyKind::kEmergency, secret);
  if (!pub) return Zero(secret), Fail(pub.error());
  auto shares = Split(secret, 3, 2, random);
  // Zeroed before the result is checked, so a failed Split doesn't leave the secret behind.
  Zero(secret);
  if (!shares) return Fail(shares.error());
  auto wipeShares = [&] {
    for (Share& s : *shares) s.Wipe();
  };
  EmergencyKey key;
  key.Public = *pub;
  key.Set = SetID(KeyKind::kEmergency, *pub);
  std::string kid = KeyID(KeyKind::kEmergency, *pub);
  key.Parts.reserve(3);
  for (const Share& s : *shares) {
    Sheet sheet{KeyKind::kEmergency, key.Set, kid, s.X, s.Y, 3, 2, std::string(date), false};
    auto text = Render(sheet);
    if (!text) {
      key.Wipe();
      wipeShares();
      return Fail(text.error());
    }
    key.Parts.push_back(std::move(*text));
  }
  // The proof below works from the sheets' text alone, so the shares can go now.
  wipeShares();
  // Indexes into Parts, from 0; the error text adds 1, so {0, 2} is reported as parts 1 and 3. A
  // single failing pair wipes the sheets and no key is returned.
  constexpr std::array<std::pair<int, int>, 3> kPairs{{{0, 1}, {0, 2}, {1, 2}}};
  for (auto [a, b] : kPairs) {
    FixedBuf joined(2 * kSheetCapacity + 1);
    joined.Append(key.Parts[a].span());
    joined.Append("\n");
    joined.Append(key.Parts[b].span());
    EmergencyPrivate priv{};
    Status rebuilt = RebuildEmergency(joined.text(), priv);
    bool same = rebuilt && std::equal(priv.begin() + 32, priv.end(), key.Public.begin());
    Zero(priv);
    if (!same) {
      key.Wipe();
      Error cause = rebuilt ? NewError("rebuilt another key") : rebuilt.error();
      return Fail(Error::Wrapped(fmt::format("emergency key: parts {} and {} don't rebuild it: {}",
                                             a + 1, b + 1, cause.text()),
                                 cause));
    }
  }
  return key;
}

}  // namespace korvel::ceremony
