/*
 * Turns names typed by people into short labels, pulls credential ids out of JSON, and rewrites
 * the error of a failed sign-in into advice. Label text first goes through labelPart, then
 * joinLabel, and shorten comes in only when the joined result is over the limit. Limits are
 * counted in bytes, while trimming works on decoded characters, so a character is dropped whole or
 * kept whole. The one piece of shared state is the address behind webConsoleURL, which
 * pinnedAdvice reads each time it needs it.
 */
#include "cliprofile/labels.h"

#include <fmt/format.h>
#include <unicode/uchar.h>

#include <boost/json/value.hpp>
#include <variant>

#include "base/gotext.h"
#include "base/json.h"
#include "cliprofile/login.h"
#include "cliprofile/profile.h"
#include "devkey/tpmbroker.h"
#include "signin/errors.h"

namespace korvel::cliprofile {
namespace labels_impl {

// The first entry is the dot inside kLabelJoiner, so a cleaned part can't contain something that
// reads as a border between two parts.
constexpr std::string_view kDots[] = {"\u00b7", "\u2022", "\u2219", "\u2027", "\u22c5"};

struct Rune {
  size_t pos;
  size_t len;
  char32_t r;
};

// The positions are byte offsets into s, which lets the trimming functions cut the original view
// without encoding anything again.
std::vector<Rune> Runes(std::string_view s) {
  std::vector<Rune> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = korvel::detail::DecodeRune(s, i);
    out.push_back(Rune{i, n, r});
    i += n;
  }
  return out;
}

bool AlNum(char32_t r) {
  return u_isalpha(static_cast<UChar32>(r)) || u_isdigit(static_cast<UChar32>(r));
}
bool Space(char32_t r) { return u_isUWhiteSpace(static_cast<UChar32>(r)); }

template <class Pred>
std::string_view TrimRight(std::string_view s, Pred drop) {
  std::vector<Rune> rs = Runes(s);
  size_t end = s.size();
  // end moves to the first byte of each dropped character. When all are dropped it reaches 0 and
  // the result is empty.
  for (auto it = rs.rbegin(); it != rs.rend() && drop(it->r); ++it) end = it->pos;
  return s.substr(0, end);
}

std::string_view TrimSpace(std::string_view s) {
  s = TrimRight(s, Space);
  std::vector<Rune> rs = Runes(s);
  // Starting at the end makes text without a non-blank character come out empty.
  size_t begin = s.size();
  for (const Rune& r : rs) {
    if (!Space(r.r)) {
      begin = r.pos;
      break;
    }
  }
  return s.substr(begin);
}

bool IsOwnerWord(std::string_view w) {
  constexpr std::string_view kOwner = "owner";
  if (w.size() != kOwner.size()) return false;
  for (size_t i = 0; i < w.size(); ++i) {
    char c = w[i] >= 'A' && w[i] <= 'Z' ? static_cast<char>(w[i] - 'A' + 'a') : w[i];
    if (c != kOwner[i]) return false;
  }
  return true;
}

}  // namespace labels_impl

using namespace labels_impl;

std::string labelPart(std::string_view text) {
  std::string t(TrimSpace(text));
  for (std::string_view dot : kDots) {
    // A dot of two or three bytes shrinks to one, so the search resumes at at + 1, just behind the
    // new hyphen.
    for (size_t at = t.find(dot); at != std::string::npos; at = t.find(dot, at + 1))
      t.replace(at, dot.size(), "-");
  }
  // Each round removes one trailing owner word: "Alice, owner - Owner" becomes "Alice, owner",
  // then "Alice". The third round finds "Alice" as the last word and stops. Punctuation goes only
  // together with an owner word, so "Alice!" stays as it is.
  for (;;) {
    std::string_view u = TrimRight(t, [](char32_t r) { return !AlNum(r); });
    if (u.empty()) break;
    size_t word = 0;
    // word ends up just past the last separator, the start of the last word, or 0 for a single
    // word. That is why "Powner" is compared whole and kept.
    for (const Rune& r : Runes(u))
      if (!AlNum(r.r)) word = r.pos + r.len;
    if (!IsOwnerWord(u.substr(word))) break;
    // The view points into t, so the new string has to be built before t is assigned.
    t = std::string(TrimRight(u.substr(0, word), [](char32_t r) { return !AlNum(r); }));
  }
  return t;
}

std::string joinLabel(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += kLabelJoiner;
    out += p;
  }
  return out;
}

std::string shorten(std::string_view text, size_t budget) {
  if (text.size() <= budget) return std::string(text);
  // The ellipsis takes three bytes, and at least one byte of text must stand before it.
  if (budget < 4) return "";
  // p may fall inside a character, so it steps back over UTF-8 continuation bytes. For "aébbbb"
  // and budget 5, p starts at 2, the second byte of é, and moves to 1, leaving "a".
  size_t p = budget - 3;
  while (p >= 1 && (static_cast<uint8_t>(text[p]) & 0xC0) == 0x80) --p;
  if (p < 1) return "";
  return std::string(TrimRight(text.substr(0, p), Space)) + std::string(kEllipsis);
}

std::string PasskeyLabel(std::string_view person, std::string_view org, bool owner) {
  const std::string n = labelPart(person), g = labelPart(org);
  const std::string w = owner ? std::string(kOwnerMark) : "";
  std::string whole = joinLabel({n, g, w});
  if (whole.size() <= kLabelLimit) return whole;
  if (!g.empty()) {
    const std::string rest = joinLabel({n, w});
    // The joiner is 4 bytes, so person, mark and org share 60. "Alice" uses 5 and leaves 55 for
    // the org: 52 bytes of text and the ellipsis. The test for 4 spare bytes keeps shorten from
    // returning an empty org.
    const size_t room_limit = kLabelLimit - kLabelJoiner.size();
    if (rest.size() + 4 <= room_limit)
      return joinLabel({n, shorten(g, room_limit - rest.size()), w});
  }
  // Here the org is empty or has no room and is left out. With the mark, the person gets 64 - 4 -
  // 5 = 55 bytes.
  const size_t budget = owner ? kLabelLimit - kLabelJoiner.size() - kOwnerMark.size() : kLabelLimit;
  return joinLabel({shorten(n, budget), w});
}

std::string OrgLabel(std::string_view display, std::string_view handle, std::string_view fallback) {
  if (std::string d = labelPart(display); !d.empty()) return d;
  if (std::string h = labelPart(handle); !h.empty()) return h;
  // The fallback is returned as given, without the cleaning of labelPart.
  return std::string(fallback);
}

std::optional<Bytes> CredentialID(std::string_view text) {
  Result<boost::json::value> v = json::Parse(text);
  if (!v || !v->is_object()) return std::nullopt;
  std::string ids[2];
  const char* keys[2] = {"rawId", "id"};
  for (int i = 0; i < 2; ++i) {
    const boost::json::value* m = v->as_object().if_contains(keys[i]);
    if (m == nullptr || m->is_null()) continue;
    // A value of another type under either key rejects the whole document, even when the other key
    // is good.
    if (!m->is_string()) return std::nullopt;
    ids[i] = std::string(m->as_string());
  }
  // Only an empty or absent rawId gives way to id; a rawId that doesn't decode ends in nothing.
  std::optional<Bytes> b = B64UrlDecode(ids[0].empty() ? ids[1] : ids[0]);
  if (!b || b->empty()) return std::nullopt;
  return b;
}

// Callers get a reference to one string for the whole process, so assigning to it changes the
// advice given afterwards.
std::string& webConsoleURL() {
  static std::string url = "https://console.korvel.net";
  return url;
}

Error pinnedAdvice(std::string_view org, const Error& err) {
  if (Is(err, signin::kErrPromptCancelled) || Is(err, kErrPINNotTyped) || Is(err, kErrPINUnread) ||
      As<tpmbroker::ErrLockedOut>(err) != nullptr)
    return err;
  // Broker errors with another code, such as "denied", go on to the general advice below.
  if (const tpmbroker::Error* b = As<tpmbroker::Error>(err); b != nullptr && b->Code == "backoff")
    return err;
  if (Is(err, signin::kErrNoPlatform))
    return Error::Wrapped(
        err.text() + ": use the Korvel console in your browser at " + webConsoleURL(), err);
  // Both errors are kept as causes, so callers can still test for kErrPasskeyNoAnswer and reach
  // the broker's own error with As.
  return Error::Typed(
      fmt::format("{} for {} ({}): if you removed or replaced it, sign in with `korvel login "
                  "--any-passkey` to pick another and keep it",
                  kErrPasskeyNoAnswer.text(), org, err.text()),
      std::monostate{}, {kErrPasskeyNoAnswer, err});
}

Error Profile::pinned(const Error& err) const { return pinnedAdvice(Org, err); }

}  // namespace korvel::cliprofile
