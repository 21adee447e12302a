/*
 * Answers the loopback callback with a small HTML page, filled from an embedded template and sent
 * with a content security policy derived from that same template. Write and WriteConsent differ in
 * their word set only; both go through WritePage, which picks words and status by outcome,
 * shortens the provider's texts and renders. The template and its policy live in one static
 * object, built at the first request for either and read-only afterwards. The policy hashes the
 * template before rendering, so the style and script blocks must reach the browser byte for byte
 * as they stand, with no {{...}} inside them.
 */
#include "signin/callbackpage/page.h"

#include <cstdio>
#include <cstdlib>
#include <span>

#include "base/embedded.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/sha256.h"

namespace korvel::signin::callbackpage {
namespace carried {
std::span<const EmbeddedFile> Files();
}

namespace page_cc {

// Views of string literals, so they stay valid for the whole run and copying a set costs nothing.
struct Words {
  std::string_view title, heading, line;
};
struct WordSet {
  Words success, failure, foreign;
};

constexpr WordSet kSignIn{{"Signed in", "You\u2019re signed in", "You can close this tab."},
                          {"Sign-in didn\u2019t finish", "Sign-in didn\u2019t finish",
                           "Go back to Korvel and sign in again."},
                          {"Sign-in didn\u2019t start here", "This sign-in didn\u2019t start here",
                           "Start it again from Korvel."}};
constexpr WordSet kConsent{
    {"Approved", "Korvel is approved for your organization", "You can close this window."},
    {"Approval didn\u2019t finish", "Approval didn\u2019t finish",
     "Go back to Korvel and try again."},
    {"Approval didn\u2019t start here", "This approval didn\u2019t start here",
     "Start it again from Korvel."}};

// The values one rendering can draw on. An empty text counts as unset, which is how a section such
// as {{#desc}} drops out.
struct Page {
  std::string title, heading, line, code, desc;
  bool close = false;
};

std::string_view Template() {
  for (const EmbeddedFile& f : carried::Files())
    if (f.name == "callback.html") return f.bytes;
  // A missing template comes back as empty text. Block then finds no style tag in it, PolicyOf
  // fails, and Carried ends the program with that message.
  return {};
}

// The text of the template's one <tag> block.
Result<std::string_view> Block(std::string_view html, std::string_view tag) {
  // The open tag is searched without its ">" so that a tag with attributes is counted too. For
  // "<style>a</style>" the count is 1, the body starts at 7, the close tag is found at 8, and the
  // result is "a".
  const std::string open = "<" + std::string(tag);
  const std::string bare = open + ">";
  const std::string close = "</" + std::string(tag) + ">";
  const std::string fail =
      "callbackpage: callback.html needs exactly one <" + std::string(tag) + "> block";
  size_t count = 0;
  for (size_t at = html.find(open); at != std::string_view::npos; at = html.find(open, at + 1)) {
    // The character after the name tells a real tag from a longer name: "<style " counts,
    // "<styles>" doesn't. At the end of the text '\0' stands in, which matches none of them.
    const char next = at + open.size() < html.size() ? html[at + open.size()] : '\0';
    if (next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '/') ++count;
  }
  // Only the bare form is accepted. A single "<style media=x>" gives a count of 1 but no bare tag,
  // and fails here.
  const size_t start = html.find(bare);
  if (count != 1 || start == std::string_view::npos) return Fail(fail);
  const size_t body = start + bare.size();
  const size_t end = html.find(close, body);
  if (end == std::string_view::npos || html.find(close, end + 1) != std::string_view::npos)
    return Fail(fail);
  return html.substr(body, end - body);
}

// A hash source as a policy header spells it: standard base64 within single quotes. Each byte
// between the tags counts, white space and line ends included.
std::string HashOf(std::string_view text) {
  const Digest d = Sha256(text);
  return "'sha256-" + StdB64Encode(d) + "'";
}

// html is a view of the carried bytes, not a copy, so those bytes must outlive each page written.
struct Built {
  std::string_view html;
  std::string policy;
};

// Built once, before the first loopback server listens (the sign-in and the
// consent ask for the policy first); a broken template stops the program
// there. Not at static initialisation: the carried bytes are themselves
// initialised then, in an order no unit controls.
const Built& Carried() {
  // A local static is initialised once even when several threads arrive together; the others wait
  // for the first.
  static const Built built = [] {
    Built b{Template(), ""};
    Result<std::string> policy = PolicyOf(b.html);
    if (!policy) {
      std::fprintf(stderr, "%s\n", policy.error().text().c_str());
      std::exit(2);
    }
    b.policy = std::move(*policy);
    return b;
  }();
  return built;
}

// Works byte by byte, which is fine for UTF-8: the bytes of a multi-byte character are all 0x80 or
// above and match no case.
void Escape(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
}

// {{name}} is the field's escaped text; {{#name}}...{{/name}} keeps its
// inside only when the field is set. The template places fields in text and
// in a bare attribute only, where this escaping is the right one.
Status Render(std::string& out, std::string_view t, const Page& p) {
  // Looks a field up by its template name; false means there is no such field. close has no text
  // of its own, so "true" or nothing stands for it.
  auto field = [&](std::string_view name, std::string& text, bool& set) {
    if (name == "title")
      text = p.title;
    else if (name == "heading")
      text = p.heading;
    else if (name == "line")
      text = p.line;
    else if (name == "code")
      text = p.code;
    else if (name == "desc")
      text = p.desc;
    else if (name == "close")
      text = p.close ? "true" : "";
    else
      return false;
    set = !text.empty();
    return true;
  };
  while (!t.empty()) {
    const size_t at = t.find("{{");
    // Template text goes out unescaped. With no further "{{", at is npos and substr takes all the
    // rest.
    out += t.substr(0, at);
    if (at == std::string_view::npos) break;
    const size_t end = t.find("}}", at);
    if (end == std::string_view::npos) return Fail("callbackpage: an unclosed action");
    std::string_view action = t.substr(at + 2, end - at - 2);
    t.remove_prefix(end + 2);
    std::string text;
    bool set = false;
    // For "{{#code}}x{{/code}}" the action is "#code", t is then "x{{/code}}" and stop is 1. The
    // inside "x" is rendered by a recursive call if code is set, and 1 + 9 characters are dropped
    // either way. The first matching close ends the section, so a section can't hold another of
    // the same name.
    if (action.starts_with('#')) {
      action.remove_prefix(1);
      const std::string close = "{{/" + std::string(action) + "}}";
      const size_t stop = t.find(close);
      if (stop == std::string_view::npos || !field(action, text, set))
        return Fail("callbackpage: a broken section " + std::string(action));
      if (set) {
        if (auto st = Render(out, t.substr(0, stop), p); !st) return st;
      }
      t.remove_prefix(stop + close.size());
      continue;
    }
    // A stray "{{/code}}" ends up here as the field "/code" and fails as unknown.
    if (!field(action, text, set)) return Fail("callbackpage: no field " + std::string(action));
    Escape(out, text);
  }
  return Ok();
}

net::Response WritePage(const WordSet& words, Outcome outcome, std::string_view code,
                        std::string_view desc) {
  Page p;
  // 400 and the foreign words are the starting point, so an outcome that is neither success nor
  // failure gets them.
  int status = 400;
  const Words* w = &words.foreign;
  if (outcome == Outcome::kSuccess) {
    w = &words.success;
    p.close = true;
    status = 200;
  } else if (outcome == Outcome::kFailure) {
    w = &words.failure;
    // Shortened before Render escapes it, so the limit counts the characters a reader sees and no
    // entity is cut in half.
    p.code = Shorten(code, 64);
    if (p.code.empty()) p.code = "error";
    p.desc = Shorten(desc, 200);
  }
  p.title = w->title;
  p.heading = w->heading;
  p.line = w->line;

  net::Response resp;
  resp.headers.Set("Content-Security-Policy", Policy());
  resp.headers.Set("Referrer-Policy", "no-referrer");
  resp.headers.Set("Cache-Control", "no-store");
  std::string body;
  // A failed rendering may leave half a page in body. It is dropped, and the heading goes out as
  // plain text with the same status.
  if (!Render(body, Carried().html, p)) {
    resp.status = status;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = p.heading + "\n";
    return resp;
  }
  resp.headers.Set("Content-Type", "text/html; charset=utf-8");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.status = status;
  resp.body = std::move(body);
  return resp;
}

// Takes decoded code points, never bytes: the second byte of "à" in UTF-8 is 0xA0 and would pass
// for white space.
bool IsSpace(char32_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 ||
         c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// Code points of UTF-8 text, each with its bytes; invalid bytes count one each.
std::vector<std::pair<std::string_view, char32_t>> Points(std::string_view s) {
  std::vector<std::pair<std::string_view, char32_t>> out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = korvel::detail::DecodeRune(s, i);
    out.emplace_back(s.substr(i, n), r);
    i += n;
  }
  return out;
}

void TrimPoints(std::vector<std::pair<std::string_view, char32_t>>& pts, bool front) {
  if (front) {
    size_t i = 0;
    while (i < pts.size() && IsSpace(pts[i].second)) ++i;
    pts.erase(pts.begin(), pts.begin() + long(i));
  }
  while (!pts.empty() && IsSpace(pts.back().second)) pts.pop_back();
}

}  // namespace page_cc

// With limit 5, "abc defgh" keeps "abc ", loses the trailing space and becomes "abc…". Text that
// begins with a line break becomes empty. limit must be at least 1, since limit - 1 is unsigned.
std::string Shorten(std::string_view text, size_t limit) {
  const size_t cut = text.find_first_of("\r\n");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  auto pts = page_cc::Points(text);
  page_cc::TrimPoints(pts, true);
  bool shortened = false;
  if (pts.size() > limit) {
    pts.resize(limit - 1);
    page_cc::TrimPoints(pts, false);
    shortened = true;
  }
  std::string out;
  for (const auto& p : pts) out += p.first;
  if (shortened) out += "\u2026";
  return out;
}

Result<std::string> PolicyOf(std::string_view html) {
  const std::string_view style = KORVEL_TRY(page_cc::Block(html, "style"));
  const std::string_view script = KORVEL_TRY(page_cc::Block(html, "script"));
  // default-src doesn't cover base-uri, form-action and frame-ancestors, so each has to be closed
  // by name.
  return "default-src 'none'; style-src " + page_cc::HashOf(style) + "; script-src " +
         page_cc::HashOf(script) +
         "; img-src data:; font-src data:; base-uri 'none'; form-action 'none'; "
         "frame-ancestors 'none'";
}

const std::string& Policy() { return page_cc::Carried().policy; }

net::Response Write(Outcome outcome, std::string_view code, std::string_view desc) {
  return page_cc::WritePage(page_cc::kSignIn, outcome, code, desc);
}

net::Response WriteConsent(Outcome outcome, std::string_view code, std::string_view desc) {
  return page_cc::WritePage(page_cc::kConsent, outcome, code, desc);
}

}  // namespace korvel::signin::callbackpage
