/*
 * Builds ordered key/value configurations and turns them into YAML text. Lookups and edits scan
 * the entry vector from the front, so the first entry with a key decides. Writing goes through
 * Emitter, which walks maps and lists recursively with the column of the current block, appends to
 * one string and hands scalars to the Append functions; those ask the Is and Needs predicates
 * whether a reader could take plain text for something else. An encoding error is noted during the
 * walk and checked once it is done, so a failed render yields no text.
 */
#include "render/dadaze/yaml.h"

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <optional>

#include "base/ascii.h"

namespace korvel::render::dadaze {

// Entries are taken as listed, duplicates included: lookups then see the first of them, while YAML
// writes every one.
M::M(std::initializer_list<KV> kvs) : e(kvs) {}
bool M::operator==(const M& o) const { return e == o.e; }

Value Get(const M& m, std::string_view k) {
  for (const KV& kv : m.e)
    if (kv.K == k) return kv.V;
  return {};
}

// The pointer aims into m's vector, so a Set that appends can leave it dangling.
const Value* Find(const M& m, std::string_view k) {
  for (const KV& kv : m.e)
    if (kv.K == k) return &kv.V;
  return nullptr;
}

bool Has(const M& m, std::string_view k) {
  for (const KV& kv : m.e)
    if (kv.K == k) return true;
  return false;
}

// Stops at the first match even when that value isn't a map. The result is a copy; changing it
// leaves m as it was.
M Sub(const M& m, std::string_view k) {
  for (const KV& kv : m.e)
    if (kv.K == k) return kv.V.as<M>() ? *kv.V.as<M>() : M{};
  return {};
}

// A replaced value keeps its key's place, so the order of the written keys doesn't change; a new
// key goes last.
void Set(M& m, std::string_view k, Value v) {
  for (KV& kv : m.e)
    if (kv.K == k) {
      kv.V = std::move(v);
      return;
    }
  m.e.push_back(KV{std::string(k), std::move(v)});
}

// Walks the entries itself because Find hands out const values. Each loop stops at the first entry
// with its key, map or not, in line with the lookups.
void Apply(const Layout& l, M& config) {
  if (l.PKI) {
    for (KV& kv : config.e) {
      if (kv.K != "pki") continue;
      if (M* pki = std::get_if<M>(&kv.V.v)) {
        Set(*pki, "cert", Quoted{l.PKI->cert});
        Set(*pki, "key", Quoted{l.PKI->key});
      }
      break;
    }
  }
  if (!l.TunDev.empty()) {
    for (KV& kv : config.e) {
      if (kv.K != "tun") continue;
      // A tun map without dev is left alone, whereas pki gains cert and key even if it had
      // neither.
      if (M* tun = std::get_if<M>(&kv.V.v); tun && Has(*tun, "dev"))
        Set(*tun, "dev", Quoted{l.TunDev});
      break;
    }
  }
}

namespace {

using ascii::IsDigit;

// Matches s against a small pattern language: the whole text must be
// consumed by the steps the callback takes. Kept as hand-written scanners:
// the resolver runs once per scalar of every render.
struct Scan {
  std::string_view s;
  // Must not pass s.size(), as End tests for equality. Copying a Scan is how a caller tries one
  // form and falls back to the earlier position.
  size_t i = 0;
  bool End() const { return i == s.size(); }
  bool Eat(char c) {
    if (i < s.size() && s[i] == c) return ++i, true;
    return false;
  }
  bool EatAny(std::string_view set) {
    if (i < s.size() && set.find(s[i]) != std::string_view::npos) return ++i, true;
    return false;
  }
  // One or more characters of the class; underscores too when allowed.
  template <class F>
  size_t Run(F f, bool underscore) {
    // Counts class characters alone: in "0x_" the underscore is consumed but the result is 0, so
    // callers that ask for more than 0 still refuse it.
    size_t n = 0;
    while (i < s.size() && (f(s[i]) || (underscore && s[i] == '_'))) {
      if (f(s[i])) ++n;
      ++i;
    }
    return n;
  }
};

bool OneOf(std::string_view s, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (s == w) return true;
  return false;
}

// The empty text, which YAML also reads as null, isn't listed; AppendText and AppendKey test for
// it themselves.
bool IsNull(std::string_view s) { return OneOf(s, {"~", "null", "Null", "NULL"}); }

bool IsBool12(std::string_view s) {
  return OneOf(s, {"true", "True", "TRUE", "false", "False", "FALSE"});
}

bool IsBool11(std::string_view s) {
  return IsBool12(s) || OneOf(s, {"y", "Y", "yes", "Yes", "YES", "n", "N", "no", "No", "NO", "on",
                                  "On", "ON", "off", "Off", "OFF"});
}

auto dec = [](char c) { return IsDigit(c); };
auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
auto oct = [](char c) { return c >= '0' && c <= '7'; };
auto bin = [](char c) { return c == '0' || c == '1'; };

bool IsSpecialFloat(std::string_view s) {
  std::string_view t = s;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) t.remove_prefix(1);
  // Only infinity may carry a sign: "-.inf" matches through t, while "-.nan" is compared whole and
  // doesn't.
  return OneOf(t, {".inf", ".Inf", ".INF"}) || OneOf(s, {".nan", ".NaN", ".NAN"});
}

// Integers and floats; under YAML 1.1 digits may hold underscores and 0b
// and base-60 forms exist.
bool IsNumber(std::string_view s, bool yaml11) {
  if (s.empty()) return false;
  if (IsSpecialFloat(s)) return true;
  Scan sc{s};
  const bool signed_ = sc.EatAny("+-");
  // Prefixed integers.
  if (sc.i + 1 < s.size() && s[sc.i] == '0') {
    const char p = s[sc.i + 1];
    // The length check above puts sc.i + 2 at the end of s at most, so q starts within bounds; for
    // a bare "0x" Run then returns 0.
    Scan q{s, sc.i + 2};
    // With a sign this form counts under YAML 1.1 only: "-0x1F" is quoted as a value but stays
    // plain as a key.
    if (p == 'x' && q.Run(hex, yaml11) > 0 && q.End()) return yaml11 || !signed_;
    if (p == 'o' && q.Run(oct, yaml11) > 0 && q.End()) return yaml11 || !signed_;
    if (yaml11 && p == 'b' && q.Run(bin, true) > 0 && q.End()) return true;
  }
  // Decimal integer or float: digits [. digits] [e[+-]digits], or .digits...
  Scan d = sc;
  const size_t lead = d.Run(dec, yaml11);
  if (lead > 0 && d.End()) return true;
  // Base-60: digits (":" [0-5]?digit)+ [. digits]
  if (yaml11 && lead > 0 && d.i < s.size() && s[d.i] == ':') {
    Scan b = d;
    bool ok = false;
    while (b.Eat(':')) {
      const size_t n = b.Run(dec, false);
      // b.i - 2 is the tens digit of the group just read: "1:30" has '3' there and passes, "22:80"
      // has '8', so it isn't base 60 and is written plain.
      if (n == 0 || n > 2 || (n == 2 && s[b.i - 2] > '5')) return false;
      ok = true;
    }
    if (b.Eat('.')) b.Run(dec, true);
    return ok && b.End();
  }
  size_t frac = 0;
  bool dot = false;
  if (d.Eat('.')) {
    dot = true;
    frac = d.Run(dec, yaml11);
  }
  // A lone sign or dot has no digit on either side and isn't a number; "1." and ".5" are.
  if (lead == 0 && frac == 0) return false;
  if (d.End()) return dot;
  if (d.EatAny("eE")) {
    // YAML 1.1 wants a dot before an exponent; 1.2 core does not. Either
    // reading makes the text a number somewhere, so both count.
    d.EatAny("+-");
    return d.Run(dec, false) > 0 && d.End();
  }
  return false;
}

// YAML 1.1 timestamps: a date, optionally followed by a time.
bool IsTimestamp(std::string_view s) {
  Scan sc{s};
  // Consumes the whole digit run before judging its length, so a five-digit year fails digits(4,
  // 4) instead of stopping after four.
  auto digits = [&](size_t lo, size_t hi) {
    const size_t start = sc.i;
    const size_t n = sc.Run(dec, false);
    if (n < lo || n > hi) return false;
    (void)start;
    return true;
  };
  // Only the shape is checked, not the ranges: "2026-99-99" counts too, which costs no more than a
  // pair of quotes.
  if (!digits(4, 4) || !sc.Eat('-') || !digits(1, 2) || !sc.Eat('-') || !digits(1, 2)) return false;
  if (sc.End()) return true;
  if (!sc.EatAny("Tt")) {
    if (sc.Run([](char c) { return c == ' ' || c == '\t'; }, false) == 0) return false;
  }
  if (!digits(1, 2) || !sc.Eat(':') || !digits(2, 2) || !sc.Eat(':') || !digits(2, 2)) return false;
  if (sc.Eat('.')) sc.Run(dec, false);
  sc.Run([](char c) { return c == ' ' || c == '\t'; }, false);
  if (sc.End()) return true;
  if (sc.Eat('Z')) return sc.End();
  if (!sc.EatAny("+-") || !digits(1, 2)) return false;
  if (sc.Eat(':') && !digits(2, 2)) return false;
  return sc.End();
}

bool HasControl(std::string_view s, bool allow_newline) {
  // Bytes are taken unsigned so that UTF-8 bytes from 0x80 up can't turn negative and fall below
  // 0x20. A tab counts as a control byte.
  for (unsigned char c : s)
    if ((c < 0x20 && !(allow_newline && c == '\n')) || c == 0x7f) return true;
  return false;
}

// Text whose characters keep it from being plain.
bool NeedsSingle(std::string_view s) {
  // Settles the empty text first; the reads of s[0], front and back below rely on it.
  if (s.empty()) return true;
  static constexpr std::string_view kLead = ",[]{}#&*!|>'\"%@`";
  if (kLead.find(s[0]) != std::string_view::npos) return true;
  // These are indicators only when a blank or the end follows: "-" and "- x" are quoted, "-1x"
  // isn't.
  if ((s[0] == '-' || s[0] == '?' || s[0] == ':') && (s.size() == 1 || s[1] == ' ')) return true;
  if (s.starts_with("---") || s.starts_with("...")) return true;
  if (s.front() == ' ' || s.back() == ' ' || s.back() == ':') return true;
  return s.find(": ") != std::string_view::npos || s.find(" #") != std::string_view::npos;
}

// YAML's short escapes; other control bytes are written \xXX.
std::string_view ShortEscape(unsigned char c) {
  switch (c) {
    case '\\':
      return "\\\\";
    case '"':
      return "\\\"";
    case '\0':
      return "\\0";
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case 0x1b:
      return "\\e";
    default:
      return {};
  }
}

// Escapes keep the text on one line. A byte without a short form, such as 0x01, is written as
// \x01; bytes from 0x80 up pass through unchanged.
void AppendDouble(std::string& out, std::string_view s) {
  out += '"';
  for (unsigned char c : s) {
    if (std::string_view e = ShortEscape(c); !e.empty())
      out += e;
    else if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02X}", c);
    else
      out += static_cast<char>(c);
  }
  out += '"';
}

void AppendSingle(std::string& out, std::string_view s) {
  out += '\'';
  for (char c : s) {
    // Single-quoted text knows one escape, the doubled quote: 'q is written '''q'.
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
}

void Indent(std::string& out, int n) { out.append(static_cast<size_t>(n), ' '); }

// A multi-line text as a literal block; its lines at `ind`.
void AppendLiteral(std::string& out, std::string_view s, int ind) {
  // The trailing line breaks pick the chomping mark: none gives |-, one a bare |, more give |+,
  // which keeps them all.
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  out += '|';
  // A first content line that begins with a space would set the block's
  // indentation itself; name it instead.
  size_t first = s.find_first_not_of('\n');
  // The 2 fits because children sit two columns inside their parent: " a\nb\n" gives |2, then a
  // line with three blanks before a and one with two before b.
  if (first != std::string_view::npos && s[first] == ' ') out += '2';
  if (trailing == 0) out += '-';
  if (trailing > 1) out += '+';
  out += '\n';
  // One final break is dropped because the loop ends each line with its own; keeping it would
  // write an extra empty line.
  std::string_view body = s.substr(0, s.size() - (trailing > 0 ? 1 : 0));
  size_t pos = 0;
  while (true) {
    size_t nl = body.find('\n', pos);
    std::string_view line = body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos);
    if (!line.empty()) Indent(out, ind);
    out += line;
    out += '\n';
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

// Text as a value at a key or list item whose children sit at `ind`.
void AppendText(std::string& out, std::string_view s, int ind) {
  // This test has to come first: a literal block has no escapes, so "a\tb\n" must be caught here
  // before its line break selects a block.
  if (HasControl(s, true)) return AppendDouble(out, s);
  if (s.find('\n') != std::string_view::npos) return AppendLiteral(out, s, ind);
  if (s.empty() || IsNull(s) || IsBool11(s) || IsNumber(s, true) || IsTimestamp(s))
    return AppendDouble(out, s);
  if (NeedsSingle(s)) return AppendSingle(out, s);
  out += s;
}

void AppendKey(std::string& out, std::string_view k) {
  // A line break in a key leads to double quotes and an escape, not to a block as in AppendText,
  // since the key has to stay on one line.
  if (HasControl(k, false) || k.find('\n') != std::string_view::npos || k.empty() || IsNull(k) ||
      IsBool12(k) || IsNumber(k, false))
    return AppendDouble(out, k);
  if (NeedsSingle(k)) return AppendSingle(out, k);
  out += k;
}

struct Emitter {
  std::string out;
  // Holds the first failure; later ones don't replace it.
  std::optional<Error> err;

  // A scalar after "key: " or "- "; ends its line. Block lines go at ind.
  void Scalar(const Value& v, int ind) {
    if (const auto* s = v.as<std::string>()) {
      AppendText(out, *s, ind);
      // Has to agree with AppendText's choice of a block, which has already ended its line. "a\nb"
      // returns here; "a\tb\n" went out double-quoted and still needs the break below.
      if (s->find('\n') != std::string::npos && !HasControl(*s, true)) return;  // block ended
    } else if (const auto* q = v.as<Quoted>()) {
      AppendDouble(out, q->s);
    } else if (const auto* i = v.as<int64_t>()) {
      out += fmt::format("{}", *i);
    } else if (const auto* b = v.as<bool>()) {
      out += *b ? "true" : "false";
    } else if (v.as<List>()) {
      // Only empty lists and maps get this far; AfterKey and Items send the others to Items or
      // Entries.
      out += "[]";
    } else if (v.as<M>()) {
      out += "{}";
    } else if (v.as<double>()) {
      // The walk goes on after this, and YAML drops the text in favour of the error.
      if (!err) err = Error::New("yaml: cannot encode a floating-point value");
    } else {
      out += "null";
    }
    out += '\n';
  }

  // inline_first is set when "- " is already on the line: the first key follows it directly, and
  // later keys are indented to the same column.
  void Entries(const M& m, int ind, bool inline_first) {
    for (size_t i = 0; i < m.e.size(); ++i) {
      if (i > 0 || !inline_first) Indent(out, ind);
      AppendKey(out, m.e[i].K);
      AfterKey(m.e[i].V, ind);
    }
  }

  void AfterKey(const Value& v, int ind) {
    if (const M* m = v.as<M>(); m && !m->empty()) {
      out += ":\n";
      return Entries(*m, ind + 2, false);
    }
    if (const List* l = v.as<List>(); l && !l->empty()) {
      out += ":\n";
      return Items(*l, ind + 2, false);
    }
    out += ": ";
    Scalar(v, ind + 2);
  }

  void Items(const List& l, int ind, bool inline_first) {
    for (size_t i = 0; i < l.size(); ++i) {
      if (i > 0 || !inline_first) Indent(out, ind);
      out += "- ";
      const Value& v = l[i];
      // ind + 2 is the column just after "- ", so a list within a list starts as "- - p" and its
      // next item lines up under the second dash.
      if (const M* m = v.as<M>(); m && !m->empty())
        Entries(*m, ind + 2, true);
      else if (const List* sub = v.as<List>(); sub && !sub->empty())
        Items(*sub, ind + 2, true);
      else
        Scalar(v, ind + 2);
    }
  }
};

}  // namespace

Result<std::string> YAML(const M& m) {
  Emitter e;
  // Entries writes nothing for an empty map, which would leave an empty document instead of a map.
  if (m.empty())
    e.out = "{}\n";
  else
    e.Entries(m, 0, false);
  if (e.err) return Fail(*e.err);
  // A member isn't moved from implicitly, so std::move is what avoids copying the text.
  return std::move(e.out);
}

}  // namespace korvel::render::dadaze
