/*
 * Checks a person's draft and turns it, with any diagnostics, into a redacted report that fits a
 * byte budget. Build runs the whole path: check, pre-filter scan, redaction, second check,
 * fingerprint inputs, trimming, and last a seal, which is a hash of the final JSON.
 * Report::Marshal settles the length that the JSON states about itself, and both the trimming and
 * the seal rely on it. Sealed gives that JSON back only while the report still matches its seal.
 */
#include "bugreport/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/gotext.h"
#include "base/json.h"

namespace korvel::bugreport {
namespace report {

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

bool in(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Null when there are no diagnostics or they aren't an object; the trim steps then have nothing to
// cut and say so.
redact::Object* diagObject(Report& r) { return r.diag ? r.diag->Obj() : nullptr; }

// The trim steps change the diagnostics a little at a time; marshalling the
// whole report after each step made the cut cost several times the
// redaction, so each step gives the change in the JSON's length instead.
int64_t jsonSize(const redact::Value& v) { return static_cast<int64_t>(redact::Marshal(v).size()); }

// What "key":v takes in an object, its comma aside.
int64_t memberSize(const std::string& key, const redact::Value& v) {
  // The 2 stands for the braces: {"a":1} is 7 bytes and its member 5.
  return jsonSize(redact::Value(redact::Object{{key, v}})) - 2;
}

// A replaced value changes the length by the difference of the two values; a new member also
// brings a comma unless it is the first. Setting truncated to true in a filled object adds 17
// bytes, and setting it again adds none. The sizes are taken before v is moved away.
int64_t setMember(redact::Object& o, const std::string& key, redact::Value v) {
  int64_t delta = 0;
  if (auto it = o.find(key); it != o.end())
    delta = jsonSize(v) - jsonSize(it->second);
  else
    delta = memberSize(key, v) + (o.empty() ? 0 : 1);
  o.insert_or_assign(key, std::move(v));
  return delta;
}

int64_t eraseMember(redact::Object& o, const std::string& key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // One comma goes too, unless this was the only member.
  int64_t delta = -memberSize(key, it->second) - (o.size() > 1 ? 1 : 0);
  o.erase(it);
  return delta;
}

// Drops the last k elements.
int64_t dropLast(redact::Array& a, size_t k) {
  k = std::min(k, a.size());
  if (k == 0) return 0;
  // Counts the commas that go: dropping two of three elements removes two commas, and so does
  // dropping all three.
  int64_t delta = -static_cast<int64_t>(k == a.size() ? k - 1 : k);
  for (size_t i = a.size() - k; i < a.size(); ++i) delta -= jsonSize(a[i]);
  a.resize(a.size() - k);
  return delta;
}

// The report's length and its diagnostics' length, kept as the trim steps
// run; the bytes member holds the report's own length, so its digits
// follow the rest.
struct Sizes {
  int64_t total = 0, diag = 0;
  static int64_t digits(int64_t n) { return static_cast<int64_t>(std::to_string(n).size()); }
  void add(int64_t delta) {
    diag += delta;
    // Takes the old digits off, applies the change and then looks for a length that includes its
    // own digits. If the rest is 998 bytes, the first guess is 1001, which has four digits, so the
    // loop moves on to 1002 and stops there.
    int64_t rest = total - digits(total) + delta;
    int64_t n = rest + digits(rest);
    while (n != rest + digits(n)) n = rest + digits(n);
    total = n;
  }
  bool over() const { return total > static_cast<int64_t>(kMaxReportBytes); }
};

// Drops lines from the end of the log entry with the most lines.
bool trimLogLine(Report& r, Sizes& sz) {
  redact::Object* d = diagObject(r);
  if (!d) return false;
  auto logs = d->find("logs");
  if (logs == d->end() || !logs->second.Arr()) return false;
  redact::Object* best = nullptr;
  redact::Array* best_lines = nullptr;
  for (redact::Value& e : *logs->second.Arr()) {
    redact::Object* o = e.Obj();
    if (!o) continue;
    auto l = o->find("lines");
    if (l == o->end() || !l->second.Arr()) continue;
    // Among entries of equal length the first one wins, as only a longer one replaces it.
    if (!best_lines || l->second.Arr()->size() > best_lines->size()) {
      best = o;
      best_lines = l->second.Arr();
    }
  }
  if (!best_lines || best_lines->empty()) return false;
  // Far over the budget, half the lines and one more go at once, 501 of 1000; at up to twice the
  // budget, one line goes at a time, so that little more is lost than needed. At least one line
  // goes each time, which lets the loop in fit come to an end.
  size_t drop =
      sz.diag <= 2 * static_cast<int64_t>(kMaxReportBytes) ? 1 : best_lines->size() / 2 + 1;
  sz.add(dropLast(*best_lines, drop));
  sz.add(setMember(*best, "truncated", redact::Value(true)));
  return true;
}

bool trimOldest(Report& r, Sizes& sz, const char* name) {
  redact::Object* d = diagObject(r);
  if (!d) return false;
  auto it = d->find(name);
  if (it == d->end() || !it->second.Arr() || it->second.Arr()->empty()) return false;
  // Takes the last element of the list.
  sz.add(dropLast(*it->second.Arr(), 1));
  return true;
}

// Cuts the diagnostics in a fixed order until the report fits: log lines, then dadaze, then
// events, then config and status, and at last the diagnostics as a whole. The person's own text is
// never shortened; if that alone is too long, the result is an error that wraps ErrOverBudget.
Status fit(Report& r) {
  auto size = [&]() -> Result<int64_t> {
    auto j = r.Marshal();
    if (!j) return Fail(j.error());
    return static_cast<int64_t>(j->size());
  };
  auto n0 = size();
  if (!n0) return Fail(n0.error());
  Sizes sz{*n0, r.diag ? jsonSize(*r.diag) : 0};
  if (!sz.over()) return {};
  // Set before the cutting starts, so that the mark's own bytes are part of the count.
  if (redact::Object* d = diagObject(r)) sz.add(setMember(*d, "truncated", redact::Value(true)));
  while (sz.over() && trimLogLine(r, sz)) {
  }
  for (const char* list : {"dadaze", "events"})
    while (sz.over() && trimOldest(r, sz, list)) {
    }
  for (const char* member : {"config", "status"})
    if (sz.over())
      if (redact::Object* d = diagObject(r)) sz.add(eraseMember(*d, member));
  // The running count only steers the cutting; the decision rests on a length measured anew.
  auto n = size();
  if (!n) return Fail(n.error());
  if (*n > static_cast<int64_t>(kMaxReportBytes)) {
    r.diag.reset();
    n = size();
    if (!n) return Fail(n.error());
  }
  if (*n > static_cast<int64_t>(kMaxReportBytes))
    return Fail(Error::Wrapped(
        fmt::format("{}: the person's text alone is {} bytes, over {}; shorten what happened, the "
                    "steps or the last error",
                    ErrOverBudget.text(), *n, kMaxReportBytes),
        ErrOverBudget));
  return {};
}

}  // namespace report

// Counts characters, not bytes, so an accented letter of two bytes is one towards a limit.
size_t chars(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    i += korvel::detail::DecodeRune(s, i).second;
    ++n;
  }
  return n;
}

// Gathers all the problems into one error, so that the person can mend them in one go. An empty
// component, kind or frequency passes; Build puts in unknown and bug for the first two.
Status Draft::Check() const {
  std::vector<std::string> p;
  if (title.find_first_not_of(" \t\n\v\f\r") == std::string::npos) p.push_back("title is empty");
  if (what_happened.find_first_not_of(" \t\n\v\f\r") == std::string::npos)
    p.push_back("what happened is empty");
  const std::pair<const char*, std::pair<const std::string*, size_t>> lim[] = {
      {"title", {&title, 120}},          {"what happened", {&what_happened, 4000}},
      {"expected", {&expected, 2000}},   {"when", {&when, 200}},
      {"error_code", {&error_code, 64}}, {"control_version", {&control_version, 64}}};
  for (const auto& [label, v] : lim)
    if (size_t n = chars(*v.first); n > v.second)
      p.push_back(fmt::format("{} is {} characters, over {}", label, n, v.second));
  if (steps.size() > 20) p.push_back(fmt::format("{} steps, over {}", steps.size(), 20));
  for (size_t i = 0; i < steps.size(); ++i)
    if (size_t n = chars(steps[i]); n > 500)
      p.push_back(fmt::format("step {} is {} characters, over {}", i + 1, n, 500));
  if (last_error) {
    if (size_t n = chars(last_error->error); n > 2000)
      p.push_back(fmt::format("last error is {} characters, over {}", n, 2000));
    if (size_t n = chars(last_error->code); n > 64)
      p.push_back(fmt::format("last error code is {} characters, over {}", n, 64));
  }
  const std::pair<const char*, std::pair<const std::string*, const std::vector<std::string>*>>
      lists[] = {{"component", {&component, &kComponents}},
                 {"kind", {&kind, &kKindHints}},
                 {"frequency", {&frequency, &kFrequencies}}};
  for (const auto& [label, v] : lists)
    if (!v.first->empty() && !report::in(*v.second, *v.first))
      p.push_back(fmt::format("{} {} isn't one of {}", label, Quote(*v.first),
                              report::join(*v.second, ", ")));
  if (p.empty()) return {};
  return Fail("the draft: " + report::join(p, "; "));
}

// The JSON states its own length, and writing that number can change the length, so it is written
// again until both agree. With 997 bytes besides the digits and bytes at 0, the tries give 998,
// 1000, 1001 and again 1001. The call updates bytes and so can't be const.
Result<std::string> Report::Marshal() {
  std::string j;
  for (int i = 0; i < 5; ++i) {
    j = json::Marshal(*this);
    if (static_cast<int64_t>(j.size()) == bytes) return j;
    if (i == 4) break;
    bytes = static_cast<int64_t>(j.size());
  }
  return j;
}

std::optional<std::string> Report::Sealed() {
  // A seal still at its default value means that Build never finished this report.
  if (seal == Digest{}) return std::nullopt;
  auto j = Marshal();
  if (!j || j->size() > kMaxReportBytes) return std::nullopt;
  // A field changed since Build gives another hash, and the caller gets nothing instead of altered
  // JSON.
  if (Sha256(*j) != seal) return std::nullopt;
  return *j;
}

// Gives a member as it looks in JSON, because some patterns need the key and its value side by
// side. The jsonrpc pattern looks for "jsonrpc":"2.0", which neither the key nor the value holds
// alone.
std::vector<std::string> KeyForms(std::string_view key, const redact::Value& v) {
  std::string k;
  json::AppendQuoted(k, key);
  std::vector<std::string> out{k + ":"};
  if (const std::string* s = v.Str()) {
    std::string f = k + ":";
    json::AppendQuoted(f, *s);
    out.push_back(std::move(f));
  }
  return out;
}

// Visits keys, their JSON forms and strings at any depth. A string under a key is seen in its key
// form and again by itself, so one phrase there can add two to a count. Numbers and booleans
// aren't visited.
void walkStrings(const redact::Value& v, const std::function<void(std::string_view)>& visit) {
  if (const redact::Object* o = v.Obj()) {
    for (const auto& [k, e] : *o) {
      visit(k);
      for (const std::string& f : KeyForms(k, e)) visit(f);
      walkStrings(e, visit);
    }
  } else if (const redact::Array* a = v.Arr()) {
    for (const redact::Value& e : *a) walkStrings(e, visit);
  } else if (const std::string* s = v.Str()) {
    visit(*s);
  }
}

// Filled by position, so it must follow the order of Draft's members; two strings swapped there
// would still compile.
Draft DraftOf(const Report& r) {
  return {r.title,    r.component,  r.kind_hint,        r.frequency,
          r.when,     r.error_code, r.versions.control, r.what_happened,
          r.expected, r.steps,      r.last_error};
}

Result<Report> Build(const BuildInput& in) {
  const Draft& d = in.draft;
  if (Status st = d.Check(); !st) return Fail(st.error());
  std::string component = d.component.empty() ? "unknown" : d.component;
  std::string kind = d.kind.empty() ? "bug" : d.kind;

  // The scan reads the texts before redaction, since a removed or masked passage could take part
  // of a pattern with it.
  Prefilter pf;
  for (const std::string* t :
       {&d.title, &d.what_happened, &d.expected, &d.when, &d.error_code, &d.control_version})
    pf.Scan(*t);
  for (const std::string& s : d.steps) pf.Scan(s);
  if (d.last_error) {
    pf.Scan(d.last_error->error);
    pf.Scan(d.last_error->code);
  }
  if (in.diag) walkStrings(*in.diag, [&](std::string_view s) { pf.Scan(s); });

  redact::Redactor red(in.unmask, in.known, {});
  Report r;
  if (in.diag) {
    red.Reserve(redact::Marshal(*in.diag));
    r.diag = red.Any(*in.diag);
  }
  r.created_at = FormatRFC3339(in.now);
  r.component = component;
  r.kind_hint = kind;
  r.versions.cli = red.String(in.versions.cli);
  r.versions.agent = red.String(in.versions.agent);
  r.versions.dadaze = red.String(in.versions.dadaze);
  r.versions.control = red.String(d.control_version);
  r.os = red.String(in.os);
  r.title = red.String(d.title);
  r.what_happened = red.String(d.what_happened);
  r.expected = red.String(d.expected);
  r.when = red.String(d.when);
  r.error_code = red.String(d.error_code);
  // Copied without redaction, like component and kind: Check has let through only listed values or
  // an empty one.
  r.frequency = d.frequency;
  r.prefilter = pf.Result();
  for (const std::string& s : d.steps) r.steps.push_back(red.String(s));
  if (d.last_error) {
    ErrorEnvelope e{d.last_error->ok, "", ""};
    e.error = red.String(d.last_error->error);
    e.code = red.String(d.last_error->code);
    r.last_error = e;
  }
  // Falls back on the last error's code, already redacted above, so that the fingerprint gets a
  // code where there is one.
  if (r.error_code.empty() && r.last_error) r.error_code = r.last_error->code;
  // A label can be longer than the name it replaces ("a.ie" is host-1):
  // a report past the draft's limits would be refused at intake.
  if (Status st = DraftOf(r).Check(); !st) return Fail(st.error());
  // Comes before fit, so log lines that are trimmed away later still shape the fingerprint, and
  // its inputs count towards the budget.
  r.fingerprint_inputs = Inputs(r);
  // Taken after the last String call, so that the summary can cover every field.
  r.redaction = red.Summary();
  if (Status st = report::fit(r); !st) return Fail(st.error());
  auto j = r.Marshal();
  if (!j) return Fail(j.error());
  // A change to the report after this point makes Sealed refuse it.
  r.seal = Sha256(*j);
  return r;
}

}  // namespace korvel::bugreport
