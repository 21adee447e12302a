// Reading the person's filled-in draft template.
#include <fmt/format.h>

#include <map>
#include <optional>

#include "bugreport/guide.h"
#include "bugreport/prefilter.h"
#include "redact/pattern.h"
#include "redact/value.h"

namespace korvel::bugreport {
namespace draft {

std::string trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\n\v\f\r");
  if (b == std::string_view::npos) return "";
  return std::string(s.substr(b, s.find_last_not_of(" \t\n\v\f\r") - b + 1));
}

// An unfilled placeholder is nothing.
std::string clean(std::string_view v) {
  std::string t = trim(v);
  if (t.size() >= 2 && t.front() == '<' && t.back() == '>' &&
      t.substr(1, t.size() - 2).find_first_of("<>") == std::string::npos)
    return "";
  return t;
}

std::string sectionName(std::string_view heading) {
  std::string h = redact::detail::lower(trim(heading));
  if (h.starts_with("what happened")) return "what";
  if (h.find("expected") != std::string::npos) return "expected";
  if (h.starts_with("steps")) return "steps";
  if (h.find("error") != std::string::npos) return "error";
  return "other";
}

// The prefix matchers below read bytes, not code points, so that a line
// whose text holds a byte that isn't UTF-8 is still an item or a field: a
// pattern engine's "." stops at such a byte, and the step or field would be
// lost (or, in the report's Markdown, fail to read back).
bool space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The text of a list item (white space, then digits and "." or ")", or "-"
// or "*", then at least one white space), or nothing for another line.
std::optional<std::string_view> itemText(std::string_view l) {
  size_t i = 0;
  while (i < l.size() && space(l[i])) ++i;
  const size_t digits = i;
  while (i < l.size() && l[i] >= '0' && l[i] <= '9') ++i;
  if (i > digits) {
    if (i == l.size() || (l[i] != '.' && l[i] != ')')) return std::nullopt;
  } else if (i == l.size() || (l[i] != '-' && l[i] != '*')) {
    return std::nullopt;
  }
  ++i;
  if (i == l.size() || !space(l[i])) return std::nullopt;
  while (i < l.size() && space(l[i])) ++i;
  return l.substr(i);
}

// A field line, "-" or "*", a name of letters, spaces and underscores, ":"
// and the value: the name and the value, or nothing.
std::optional<std::pair<std::string_view, std::string_view>> fieldOf(std::string_view l) {
  if (l.empty() || (l[0] != '-' && l[0] != '*')) return std::nullopt;
  size_t i = 1;
  while (i < l.size() && space(l[i])) ++i;
  const size_t name = i;
  while (i < l.size() && ((l[i] >= 'a' && l[i] <= 'z') || (l[i] >= 'A' && l[i] <= 'Z') ||
                          l[i] == ' ' || l[i] == '_'))
    ++i;
  // The spaces before the name may be part of it: at least one character.
  if (i == 1 || i == l.size() || l[i] != ':') return std::nullopt;
  return std::pair{l.substr(name, i - name), l.substr(i + 1)};
}

std::string joinLines(const std::vector<std::string>& v) {
  std::string o;
  for (size_t i = 0; i < v.size(); ++i) o += (i ? "\n" : "") + v[i];
  return o;
}

}  // namespace draft

Result<Draft> ParseDraft(std::string_view text) {
  using draft::clean;
  // Every CR LF becomes LF, and so does the CR LF that a replacement
  // leaves behind (CR CR LF): no line keeps a CR at its end, which the
  // report's Markdown could not carry back.
  std::string t;
  t.reserve(text.size());
  for (char c : text) {
    if (c == '\n')
      while (!t.empty() && t.back() == '\r') t.pop_back();
    t.push_back(c);
  }
  Draft d;
  std::map<std::string, std::vector<std::string>> sections;
  std::string section;  // "" before the first
  bool fenced = false, have_title = false;
  size_t p = 0;
  for (;;) {
    size_t nl = t.find('\n', p);
    std::string line = t.substr(p, nl == std::string::npos ? std::string::npos : nl - p);
    std::string tr = draft::trim(line);
    if (tr.starts_with("```")) {
      fenced = !fenced;
      if (!section.empty()) sections[section].push_back(line);
    } else if (!fenced && tr.starts_with("## ")) {
      section = draft::sectionName(tr.substr(3));
    } else if (section.empty()) {
      if (!fenced && tr.starts_with("# ") && !have_title) {
        d.title = clean(tr.substr(2));
        have_title = !d.title.empty();
      } else if (!fenced) {
        if (auto f = draft::fieldOf(tr)) {
          std::string name = redact::detail::lower(draft::trim(f->first));
          for (char& c : name)
            if (c == ' ') c = '_';
          std::string v = clean(f->second);
          if (name == "code" || name == "error_code")
            d.error_code = v;
          else if (name == "kind" || name == "kind_hint")
            d.kind = redact::detail::lower(v);
          else if (name == "component")
            d.component = redact::detail::lower(v);
          else if (name == "frequency")
            d.frequency = redact::detail::lower(v);
          else if (name == "when")
            d.when = v;
          else if (name == "control_version")
            d.control_version = v;
        }
      }
    } else {
      sections[section].push_back(line);
    }
    if (nl == std::string::npos) break;
    p = nl + 1;
  }
  // A fence left open runs to the draft's end, as Markdown reads it; closed
  // here, so that no text holds an open fence: the report's Markdown writes
  // each text as it stands, and one open fence there would cover the
  // sections after it.
  if (fenced && !section.empty()) sections[section].push_back("```");
  d.what_happened = clean(draft::joinLines(sections["what"]));
  d.expected = clean(draft::joinLines(sections["expected"]));
  for (const std::string& l : sections["steps"]) {
    if (std::optional<std::string_view> text = draft::itemText(l)) {
      std::string s = clean(*text);
      if (!s.empty()) d.steps.push_back(s);
      continue;
    }
    std::string s = clean(l);
    if (!s.empty() && !d.steps.empty()) d.steps.back() += " " + s;
  }
  // A step continued over lines is one line in the report's Markdown: read
  // back, a whole that looks like an unfilled placeholder is nothing, so it
  // is nothing here already.
  std::erase_if(d.steps, [](const std::string& s) { return clean(s).empty(); });
  std::string e = clean(draft::joinLines(sections["error"]));
  if (!e.empty()) {
    if (e.size() > 6 && e.starts_with("```json")) e = e.substr(7);
    if (e.starts_with("```")) e = e.substr(3);
    if (e.ends_with("```")) e.resize(e.size() - 3);
    e = draft::trim(e);
    auto v = redact::Parse(e);
    if (v && !v->Obj()) v = Fail("json: cannot unmarshal into a {ok,error,code} object");
    ErrorEnvelope env;
    // A member of the wrong type is kept aside (the last one named), never
    // put in v: the members are read from the object v holds.
    std::optional<std::string> wrong;
    if (v) {
      const redact::Object& o = *v->Obj();
      auto get = [&](const char* k) -> const redact::Value* {
        auto it = o.find(k);
        return it == o.end() ? nullptr : &it->second;
      };
      if (auto* ok = get("ok"); ok && !ok->IsNull()) {
        if (const bool* b = std::get_if<bool>(&ok->v))
          env.ok = *b;
        else
          wrong = "json: cannot unmarshal into field ok of type bool";
      }
      for (auto [k, dst] : {std::pair{"error", &env.error}, std::pair{"code", &env.code}}) {
        if (auto* x = get(k); x && !x->IsNull()) {
          // As the report's Markdown writes this JSON again.
          if (x->Str())
            *dst = clean(WholeUTF8(*x->Str()));
          else
            wrong = fmt::format("json: cannot unmarshal into field {} of type string", k);
        }
      }
    }
    if (!v || wrong)
      return Fail(fmt::format("the draft's Last error isn't one {{ok,error,code}} JSON object: {}",
                              wrong ? *wrong : v.error().text()));
    if (!env.error.empty() || !env.code.empty()) d.last_error = env;
  }
  return d;
}

}  // namespace korvel::bugreport
