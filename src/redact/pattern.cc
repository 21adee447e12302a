/*
 * Runs RE2 over text and hands out the matches as views into it, so groups are valid only as long
 * as the searched text. Each holds the match loop; Count, replace and replaceAround are built on
 * it, the latter two copying or rewriting the gaps between matches. Matches, Whole and Find ask
 * RE2 directly.
 */
#include "redact/pattern.h"

#include <cstdio>
#include <cstdlib>

namespace korvel::redact::detail {
namespace pattern {

re2::RE2::Options options() {
  re2::RE2::Options o;
  // The constructor prints the error itself.
  o.set_log_errors(false);
  o.set_max_mem(64 << 20);
  return o;
}

// Steps over UTF-8 continuation bytes (10xxxxxx), so a search never resumes inside a character.
size_t nextChar(std::string_view s, size_t i) {
  ++i;
  while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  return i;
}

}  // namespace pattern

Pattern::Pattern(const std::string& p) : re_(p, pattern::options()) {
  if (!re_.ok()) {
    std::fprintf(stderr, "redact: pattern %s: %s\n", p.c_str(), re_.error().c_str());
    std::abort();
  }
}

void Pattern::Each(std::string_view text, const std::function<bool(const Groups&)>& fn) const {
  const int n = re_.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  Groups out(static_cast<size_t>(n));
  size_t pos = 0;
  // The whole text is passed with a start position, not a suffix, so \b and ^ still see what
  // precedes pos. The <= permits an empty match at the very end.
  while (pos <= text.size() && re_.Match(re2::StringPiece(text.data(), text.size()), pos,
                                         text.size(), re2::RE2::UNANCHORED, g.data(), n)) {
    // An unmatched group keeps its null data pointer; callers test for it.
    for (int i = 0; i < n; ++i) out[i] = std::string_view(g[i].data(), g[i].size());
    size_t s = static_cast<size_t>(g[0].data() - text.data());
    size_t e = s + g[0].size();
    if (!fn(out)) return;
    // An empty match must still advance, or the loop would find it forever.
    pos = e > s ? e : pattern::nextChar(text, e);
  }
}

size_t Pattern::Count(std::string_view text) const {
  size_t n = 0;
  Each(text, [&](const Groups&) {
    ++n;
    return true;
  });
  return n;
}

bool Pattern::Matches(std::string_view text) const {
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re_);
}

bool Pattern::Whole(std::string_view text) const {
  return re2::RE2::FullMatch(re2::StringPiece(text.data(), text.size()), re_);
}

Groups Pattern::Find(std::string_view text, size_t pos) const {
  const int n = re_.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> g(static_cast<size_t>(n));
  if (pos > text.size() || !re_.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(),
                                      re2::RE2::UNANCHORED, g.data(), n))
    return {};
  Groups out(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out[i] = std::string_view(g[i].data(), g[i].size());
  return out;
}

std::string replace(const Pattern& re, std::string_view text,
                    const std::function<std::string(const Groups&)>& fn) {
  std::string out;
  size_t last = 0;
  bool any = false;
  re.Each(text, [&](const Groups& g) {
    size_t s = static_cast<size_t>(g[0].data() - text.data());
    // Nothing is reserved until a match turns up, since text without one is returned as a plain
    // copy.
    if (!any) out.reserve(text.size());
    any = true;
    out.append(text.substr(last, s - last));
    out += fn(g);
    last = s + g[0].size();
    return true;
  });
  if (!any) return std::string(text);
  out.append(text.substr(last));
  return out;
}

// Matches are kept and the text around them goes through fn, which also receives the empty gaps,
// for instance before a match at the start.
std::string replaceAround(const Pattern& re, std::string_view text,
                          const std::function<std::string(std::string_view)>& fn) {
  std::string out;
  size_t last = 0;
  re.Each(text, [&](const Groups& g) {
    size_t s = static_cast<size_t>(g[0].data() - text.data());
    out += fn(text.substr(last, s - last));
    out.append(g[0]);
    last = s + g[0].size();
    return true;
  });
  out += fn(text.substr(last));
  return out;
}

}  // namespace korvel::redact::detail
