/*
 * Takes the bytes of a submitted report through a fixed series of gates and gives back the record
 * to keep. Rescan parses the JSON, DecodeReport copies it member by member into a Report, and
 * checkShape tests the values. Then secretsIn looks for secrets and scrub rewrites the texts in
 * place. The tally of pre-filter hits, the fingerprint inputs and the byte count are worked out
 * here again, so the sender's own figures for them don't survive. The steps share one Report by
 * reference, and the first refusal ends the run with an error.
 */
#include "bugreport/rescan.h"

#include <fmt/format.h>

#include <set>

#include "base/gotext.h"
#include "base/timefmt.h"
#include "redact/pattern.h"

namespace korvel::bugreport {
namespace rescan {

using redact::Object;
using redact::Value;

// Wraps ErrNotReport so that a caller can still match the kind of error while the text carries the
// detail.
Error notReport(const std::string& detail) {
  return Error::Wrapped(ErrNotReport.text() + ": " + detail, ErrNotReport);
}

// Reads the members of one JSON object into typed fields and keeps the first problem in err
// instead of returning it. It holds a reference to the object, so the parsed value must outlive
// the reader.
class reader {
 public:
  reader(const Object& o, std::string path, std::set<std::string> known)
      : o_(o), path_(std::move(path)) {
    // Unknown names are looked for before any field is read, so they win over type errors in the
    // same object. With path "versions" a stray member "x" is reported as "versions.x", at the top
    // level as plain "x".
    for (const auto& [k, v] : o)
      if (!known.contains(k) && !err)
        err = fmt::format("json: unknown field {}", Quote(path_.empty() ? k : path_ + "." + k));
  }
  // An absent member and an explicit null are treated alike: dst keeps the value it had, so
  // defaults set by the caller remain.
  void str(const char* k, std::string& dst) {
    auto it = o_.find(k);
    if (it == o_.end() || it->second.IsNull()) return;
    if (!it->second.Str()) return fail(k, "string");
    dst = *it->second.Str();
  }
  void boolean(const char* k, bool& dst) {
    auto it = o_.find(k);
    if (it == o_.end() || it->second.IsNull()) return;
    if (const bool* b = std::get_if<bool>(&it->second.v))
      dst = *b;
    else
      fail(k, "bool");
  }
  void integer(const char* k, int64_t& dst) {
    auto it = o_.find(k);
    if (it == o_.end() || it->second.IsNull()) return;
    const redact::Number* n = std::get_if<redact::Number>(&it->second.v);
    if (!n) return fail(k, "int64");
    // stoll stops at the first character it can't use, hence the length check: "12.5" gives 12
    // with 2 of 4 characters used and is refused. A number outside int64 throws and ends in the
    // same failure.
    try {
      size_t used = 0;
      dst = std::stoll(n->text, &used);
      if (used != n->text.size()) fail(k, "int64");
    } catch (...) {
      fail(k, "int64");
    }
  }
  const Value* get(const char* k) {
    auto it = o_.find(k);
    return it == o_.end() || it->second.IsNull() ? nullptr : &it->second;
  }
  // Later failures are dropped, so the message names the first one met. Reading goes on after a
  // failure and may leave fields half filled, so err must be tested before the record is used.
  void fail(std::string_view k, std::string_view type) {
    if (!err) err = fmt::format("json: cannot unmarshal into field {} of type {}", k, type);
  }
  std::optional<std::string> err;

 private:
  const Object& o_;
  std::string path_;
};

// Runs fn only when the member is there and is an object. Absent or null skips it without an
// error, which is how optional records such as last_error stay unset.
template <class F>
void object(reader& parent, const char* k, const char* type, F&& fn) {
  const Value* v = parent.get(k);
  if (!v) return;
  if (!v->Obj()) return parent.fail(k, type);
  fn(*v->Obj());
}

void counts(reader& parent, const char* k, std::map<std::string, int64_t>& dst) {
  object(parent, k, "map[string]int", [&](const Object& o) {
    for (const auto& [name, v] : o) {
      const redact::Number* n = std::get_if<redact::Number>(&v.v);
      // A count must be written as a plain integer: 3 passes, 3.0 and 3e0 are refused although
      // they are the same number. The failure names the whole map, not the entry in it.
      if (!n || n->text.find_first_of(".eE") != std::string::npos) return parent.fail(k, "int");
      dst[name] = std::stoll(n->text);
    }
  });
}

// Copies for the secret check: whole-string markers blanked.
Value unmarked(const Value& v) {
  // Only a string that is a marker from end to end is blanked: "[removed:a-1]" becomes empty,
  // while "x [removed:a-1]" goes to the redactor as it stands. Keys are copied unchanged.
  static const redact::detail::Pattern marker(R"re(\[removed:[a-z0-9-]+\])re");
  if (const Object* o = v.Obj()) {
    Object out;
    for (const auto& [k, e] : *o) out.emplace(k, unmarked(e));
    return out;
  }
  if (const redact::Array* a = v.Arr()) {
    redact::Array out;
    for (const Value& e : *a) out.push_back(unmarked(e));
    return out;
  }
  if (const std::string* s = v.Str(); s && marker.Whole(*s)) return Value(std::string());
  return v;
}

// Hidden characters removed (counted in n), then whole UTF-8 (WholeUTF8):
// the stored report says what its JSON says, and that JSON re-scans to
// itself byte for byte.
std::string scrubText(std::string_view s, int64_t& n) {
  auto [ns, c] = ScrubHidden(s);
  n += c;
  return WholeUTF8(std::move(ns));
}

Value scrubAny(const Value& v, int64_t& n) {
  if (const Object* o = v.Obj()) {
    Object out;
    for (const auto& [k, e] : *o) {
      std::string nk = scrubText(k, n);
      // Two keys that differ only by hidden characters become equal once scrubbed.
      // insert_or_assign then keeps the one visited later, so the object can come out with fewer
      // members.
      out.insert_or_assign(std::move(nk), scrubAny(e, n));
    }
    return out;
  }
  if (const redact::Array* a = v.Arr()) {
    redact::Array out;
    for (const Value& e : *a) out.push_back(scrubAny(e, n));
    return out;
  }
  if (const std::string* s = v.Str()) return Value(scrubText(*s, n));
  return v;
}

// The one list of texts that the secret check, the pre-filter and the scrub all work on, so a new
// free-text field belongs here to be covered by the three. The pointers lead into r and its steps
// vector: adding steps or resetting last_error while they are in use would leave them dangling.
std::vector<std::string*> texts(Report& r) {
  std::vector<std::string*> t{&r.title,           &r.what_happened,
                              &r.expected,        &r.when,
                              &r.error_code,      &r.os,
                              &r.created_at,      &r.versions.cli,
                              &r.versions.agent,  &r.versions.dadaze,
                              &r.versions.control};
  for (std::string& s : r.steps) t.push_back(&s);
  if (r.last_error) {
    t.push_back(&r.last_error->error);
    t.push_back(&r.last_error->code);
  }
  return t;
}

int64_t scrub(Report& r) {
  int64_t n = 0;
  for (std::string* s : texts(r)) {
    // Recognised by address, not by content. checkShape has already parsed this field as an RFC
    // 3339 time, so it is left as it came.
    if (s == &r.created_at) continue;
    *s = scrubText(*s, n);
  }
  if (r.diag) r.diag = scrubAny(*r.diag, n);
  return n;
}

// The rules a fresh redactor removes from the report's texts and diagnostics.
std::vector<std::string> secretsIn(Report& r) {
  // The redacted output is thrown away and only the summary's removed rules count; a kind that was
  // merely masked doesn't refuse a report. The result holds rule names, not the matching text, so
  // it can go into an error message.
  redact::Redactor red({}, {}, {});
  for (std::string* s : texts(r)) red.String(*s);
  if (r.diag) red.Any(unmarked(*r.diag));
  std::vector<std::string> out;
  for (const auto& [rule, n] : red.Summary().removed) out.push_back(rule);
  return out;
}

Status checkShape(const Report& r) {
  if (r.schema != kSchema) return Fail(notReport("schema " + Quote(r.schema)));
  if (!ParseRFC3339(r.created_at)) return Fail(notReport("created_at " + Quote(r.created_at)));
  if (r.component.empty() || r.kind_hint.empty())
    return Fail(notReport("component and kind_hint are required"));
  // The person's texts are held to the same Check that a draft has to pass, so the limits on both
  // sides come from one place.
  if (Status st = DraftOf(r).Check(); !st) return Fail(notReport(st.error().text()));
  for (const std::string* v : {&r.versions.cli, &r.versions.agent, &r.versions.dadaze})
    if (chars(*v) > 64) return Fail(notReport("a version is over 64 characters"));
  if (chars(r.os) > 200) return Fail(notReport("the OS is over 200 characters"));
  // Rescan keeps the sender's redaction summary rather than recomputing it, so the names in it
  // must at least be known rules and kinds.
  for (const auto& [rule, n] : r.redaction.removed)
    if (!redact::IsRule(rule))
      return Fail(notReport("the redaction summary names an unknown rule"));
  for (const auto& [kind, n] : r.redaction.masked)
    if (!redact::IsKind(kind))
      return Fail(notReport("the redaction summary names an unknown kind"));
  for (const std::string& kind : r.redaction.unmasked)
    if (!redact::IsKind(kind))
      return Fail(notReport("the redaction summary names an unknown kind"));
  return {};
}

Error overBudget(size_t n) {
  return Error::Wrapped(
      fmt::format("{}: {} bytes, over {}", ErrOverBudget.text(), n, kMaxReportBytes),
      ErrOverBudget);
}

}  // namespace rescan

Result<Report> DecodeReport(const redact::Value& v) {
  using rescan::reader;
  if (!v.Obj()) return Fail("json: cannot unmarshal into a value of type bugreport.Report");
  Report r;
  // A new Report starts with the right schema filled in. Without this a document that lacks the
  // member would pass the schema check.
  r.schema.clear();
  reader top(*v.Obj(), "",
             {"schema", "created_at", "component", "kind_hint", "versions", "os", "title",
              "what_happened", "expected", "steps", "when", "frequency", "error_code", "last_error",
              "diag", "fingerprint_inputs", "redaction", "prefilter", "bytes"});
  // The first failure inside a nested object. Each nested reader lives only for its own call, so
  // its error has to be carried out here.
  std::optional<std::string> inner;
  auto sub = [&](const redact::Object& o, const char* path, std::set<std::string> keys,
                 const std::function<void(reader&)>& fn) {
    reader rd(o, path, std::move(keys));
    fn(rd);
    if (rd.err && !inner) inner = rd.err;
  };
  top.str("schema", r.schema);
  top.str("created_at", r.created_at);
  top.str("component", r.component);
  top.str("kind_hint", r.kind_hint);
  rescan::object(top, "versions", "bugreport.Versions", [&](const redact::Object& o) {
    sub(o, "versions", {"cli", "agent", "dadaze", "control"}, [&](reader& x) {
      x.str("cli", r.versions.cli);
      x.str("agent", r.versions.agent);
      x.str("dadaze", r.versions.dadaze);
      x.str("control", r.versions.control);
    });
  });
  for (auto [k, dst] :
       {std::pair{"os", &r.os}, std::pair{"title", &r.title},
        std::pair{"what_happened", &r.what_happened}, std::pair{"expected", &r.expected},
        std::pair{"when", &r.when}, std::pair{"frequency", &r.frequency},
        std::pair{"error_code", &r.error_code}})
    top.str(k, *dst);
  if (const redact::Value* s = top.get("steps")) {
    if (!s->Arr())
      top.fail("steps", "[]string");
    else
      for (const redact::Value& e : *s->Arr()) {
        // A bad element doesn't stop the loop, but it sets top.err, so ["a", 1] is refused as a
        // whole and not shortened to one step.
        if (!e.Str())
          top.fail("steps", "string");
        else
          r.steps.push_back(*e.Str());
      }
  }
  rescan::object(top, "last_error", "bugreport.ErrorEnvelope", [&](const redact::Object& o) {
    ErrorEnvelope e;
    sub(o, "last_error", {"ok", "error", "code"}, [&](reader& x) {
      x.boolean("ok", e.ok);
      x.str("error", e.error);
      x.str("code", e.code);
    });
    // An empty object still counts as present: {} gives a last_error with ok false and empty
    // texts, unlike null.
    r.last_error = e;
  });
  // Taken over whole, with no reader on it, so the names inside aren't checked.
  rescan::object(top, "diag", "map[string]any", [&](const redact::Object& o) { r.diag = o; });
  rescan::object(
      top, "fingerprint_inputs", "bugreport.FingerprintInputs", [&](const redact::Object& o) {
        sub(o, "fingerprint_inputs",
            {"component", "version", "error_code", "log_signature", "local_hash"}, [&](reader& x) {
              x.str("component", r.fingerprint_inputs.component);
              x.str("version", r.fingerprint_inputs.version);
              x.str("error_code", r.fingerprint_inputs.error_code);
              x.str("log_signature", r.fingerprint_inputs.log_signature);
              x.str("local_hash", r.fingerprint_inputs.local_hash);
            });
      });
  rescan::object(top, "redaction", "redact.Summary", [&](const redact::Object& o) {
    sub(o, "redaction", {"removed", "masked", "unmasked"}, [&](reader& x) {
      rescan::counts(x, "removed", r.redaction.removed);
      rescan::counts(x, "masked", r.redaction.masked);
      if (const redact::Value* u = x.get("unmasked")) {
        if (!u->Arr())
          x.fail("unmasked", "[]string");
        else
          for (const redact::Value& e : *u->Arr()) {
            if (!e.Str())
              x.fail("unmasked", "string");
            else
              r.redaction.unmasked.push_back(*e.Str());
          }
      }
    });
  });
  rescan::object(top, "prefilter", "bugreport.PrefilterResult", [&](const redact::Object& o) {
    sub(o, "prefilter", {"hits", "total"}, [&](reader& x) {
      rescan::counts(x, "hits", r.prefilter.hits);
      x.integer("total", r.prefilter.total);
    });
  });
  top.integer("bytes", r.bytes);
  // Problems at the top level go before nested ones: with an unknown top member and a wrong type
  // in versions, only the former is reported.
  if (top.err) return Fail(*top.err);
  if (inner) return Fail(*inner);
  return r;
}

Result<Arrived> Rescan(std::string_view bytes) {
  // Checked before parsing, so the work below is bounded by the budget.
  if (bytes.size() > kMaxReportBytes) return Fail(rescan::overBudget(bytes.size()));
  size_t end = 0;
  auto v = redact::ParseFirst(bytes, &end);
  if (!v) return Fail(rescan::notReport(v.error().text()));
  auto decoded = DecodeReport(*v);
  if (!decoded) return Fail(rescan::notReport(decoded.error().text()));
  // ParseFirst stops after the first value, so this is what refuses bytes after it. It comes after
  // decoding, so a faulty first value is reported as such.
  if (end != bytes.size()) return Fail(rescan::notReport("more than one value"));
  Report r = std::move(*decoded);
  if (Status st = rescan::checkShape(r); !st) return Fail(st.error());
  auto stillSecret = [](const std::vector<std::string>& rules) {
    std::string names;
    for (size_t i = 0; i < rules.size(); ++i) names += (i ? ", " : "") + rules[i];
    return Error::Wrapped(
        ErrStillSecret.text() + ": " + names + " (collect the report again: it removes them)",
        ErrStillSecret);
  };
  // The report is refused, not repaired: control doesn't redact on the sender's behalf.
  if (auto rules = rescan::secretsIn(r); !rules.empty()) return Fail(stillSecret(rules));

  // Replaces the tally the sender gave, since needs_person below depends on it. It runs on the
  // texts as they arrived, before scrub changes them.
  Prefilter pf;
  for (std::string* s : rescan::texts(r)) pf.Scan(*s);
  if (r.diag) walkStrings(*r.diag, [&](std::string_view s) { pf.Scan(s); });
  r.prefilter = pf.Result();

  Arrived a;
  a.hidden = rescan::scrub(r);
  // A secret split by a hidden character is whole again once they are
  // stripped: the stripped report is checked again.
  if (a.hidden > 0)
    if (auto rules = rescan::secretsIn(r); !rules.empty()) return Fail(stillSecret(rules));
  // Has to follow the scrub, so that the inputs derive from the texts that are stored, and precede
  // Marshal, which writes them into the JSON.
  r.fingerprint_inputs = Inputs(r);
  auto j = r.Marshal();
  if (!j) return Fail(j.error());
  // Measured a second time because the new JSON isn't the one that came in: recomputed members and
  // scrubbed texts can make it longer.
  if (j->size() > kMaxReportBytes) return Fail(rescan::overBudget(j->size()));
  a.needs_person = r.prefilter.total > 0;
  a.json = std::move(*j);
  a.report = std::move(r);
  return a;
}

}  // namespace korvel::bugreport
