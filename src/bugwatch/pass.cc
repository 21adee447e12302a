/*
 * Works through the pending bug reports of a store, turning each into a case file in the drop plus
 * labels on its issue, or handing it to a person. Run fetches the list and calls one for each
 * report, which checks the issue, has the reader judge the text, and ends in cased, person,
 * dropped or the duplicate branch. Those endings set labels before they mark the store, so a
 * report whose labelling fails stays unmarked. The type of an error decides whether the pass ends
 * or only that report is put off.
 */
#include "bugwatch/pass.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/json.h"
#include "base/json_impl.h"
#include "bugreport/fence.h"
#include "bugreport/prefilter.h"
#include "bugreport/report.h"
#include "redact/value.h"

namespace korvel::bugwatch {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace bj = boost::json;

// New files are written as v2; existingCase accepts both, and ParseCase is told when it deals with
// v1.
constexpr std::string_view kSchemaV2 = "korvel.bugcasefile.v2";
constexpr std::string_view kSchemaV1 = "korvel.bugcasefile.v1";
constexpr size_t kCaseFileMax = 65536;

// Wraps a store failure: the loop ends the pass with the inner error.
struct StoreFailure {};
// The payload marks where the error came from, and the original is kept as the wrapped error,
// which Run unpacks again.
Error storeError(const Error& e) { return Error::Typed(e.text(), StoreFailure{}, {e}); }

// One to 64 ASCII letters, digits, "_" or "-", starting with a letter or digit: "a_b-1" passes,
// "_a" and "a/b" don't. The id becomes a file name in the drop, so no dot or slash may get in.
bool idOK(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  auto an = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  if (!an(id[0])) return false;
  for (char c : id.substr(1))
    if (!an(c) && c != '_' && c != '-') return false;
  return true;
}

void walk(bugreport::Prefilter& pf, const redact::Value& v) {
  if (const redact::Object* o = std::get_if<redact::Object>(&v.v)) {
    for (const auto& [k, m] : *o) {
      pf.Scan(k);
      // A key is scanned alone and also in the quoted forms it has in JSON text, so that patterns
      // spanning a key and its value can match.
      for (const std::string& f : bugreport::KeyForms(k, m)) pf.Scan(f);
      walk(pf, m);
    }
  } else if (const redact::Array* a = v.Arr()) {
    for (const redact::Value& e : *a) walk(pf, e);
  } else if (const std::string* s = v.Str()) {
    pf.Scan(*s);
  }
}

// Lines start to end of the report, counted from 1 with both ends included.
struct Excerpt {
  int64_t start = 0;
  int64_t end = 0;
  std::vector<std::string> lines;
};
BOOST_DESCRIBE_STRUCT(Excerpt, (), (start, end, lines))

struct CaseFile {
  std::string schema;
  std::string report_id;
  std::string model;
  bugreport::Case case_;
  std::vector<Excerpt> excerpts;
  std::string created_at;
};

// One run over one org's reports.
class Run1 {
 public:
  Run1(const Pass& p, PassResult& res) : p_(p), res_(res) {}

  Status one(const Context& ctx, const Report& r) {
    // This comes first because the id is used below to name the drop's file. The issue isn't
    // labelled in this case.
    if (!idOK(r.ID)) return person(ctx, r, "bad_id", false);
    if (r.Edited) return dropped(ctx, r);
    if (r.NeedsPerson) return person(ctx, r, "prefilter", true);
    TrackedIssue is = KORVEL_TRY(p_.Issues->Issue(ctx, r.Issue));
    if (!is.ByApp || is.EditedByOther) return dropped(ctx, r);
    std::optional<std::string> report = ReportFromIssue(r.ID, is.Body);
    if (!report) return person(ctx, r, "fence", true);
    Result<bool> hit = prefilterHit(*report);
    // A report that can't be parsed is treated like a hit: a person sees it and the reader
    // doesn't.
    if (!hit || *hit) return person(ctx, r, "prefilter", true);
    // A case file already in the drop is used again, so a report whose earlier run stopped after
    // the Put isn't read a second time.
    if (std::optional<bugreport::Case> c = KORVEL_TRY(existingCase(ctx, r.ID)))
      return cased(ctx, r, *c);
    Result<std::vector<Candidate>> cands = p_.Store->Candidates(ctx, r);
    if (!cands) return Fail(storeError(cands.error()));
    Result<ReadResult> read = p_.Reader->Read(ctx, {.Report = *report, .Candidates = *cands});
    if (!read) {
      // Only a read error flagged for a person settles the report. Others, the daily cap among
      // them, go up to Run with the report unmarked.
      const ReadError* re = As<ReadError>(read.error());
      if (re && re->Person) return person(ctx, r, re->Code, true);
      return Fail(read.error());
    }
    // A duplicate gets no case file; the report it repeats is recorded in the store's mark
    // instead.
    if (!read->Case.dup_of.empty()) {
      KORVEL_TRY(p_.Issues->SetLabels(ctx, r.Issue, {"status:duplicate"}));
      ++res_.Dup;
      return mark(ctx, r.ID, "cased", "dup", read->Case.dup_of);
    }
    Result<std::string> file = caseFile(r.ID, read->Case, read->Lines);
    if (!file) return person(ctx, r, "invalid_answer", true);
    if (Status put = p_.Drop->Put(ctx, r.ID + ".json", *file); !put) {
      // A Put can fail because the file is already there. If a valid case can be read back, that
      // one is taken and the new answer is discarded; otherwise the Put's own error is returned.
      Result<std::optional<bugreport::Case>> again = existingCase(ctx, r.ID);
      if (again && *again) return cased(ctx, r, **again);
      return Fail(put.error());
    }
    return cased(ctx, r, read->Case);
  }

 private:
  Status cased(const Context& ctx, const Report& r, const bugreport::Case& c) {
    std::vector<std::string> labels{"status:triaged", "kind:" + c.kind, "component:" + c.component,
                                    "confidence:" + c.confidence};
    if (c.looks_like_instructions) labels.push_back("signal:instructions");
    KORVEL_TRY(p_.Issues->SetLabels(ctx, r.Issue, labels));
    ++res_.Cased;
    return mark(ctx, r.ID, "cased", "", "");
  }
  Status person(const Context& ctx, const Report& r, std::string_view reason, bool label) {
    if (label) KORVEL_TRY(p_.Issues->SetLabels(ctx, r.Issue, {"status:needs-person"}));
    ++res_.Person;
    return mark(ctx, r.ID, "needs_person", reason, "");
  }
  Status dropped(const Context& ctx, const Report& r) {
    ++res_.Dropped;
    return mark(ctx, r.ID, "dropped_edited", "edited", "");
  }
  Status mark(const Context& ctx, std::string_view id, std::string_view state,
              std::string_view reason, std::string_view dup) {
    // Every failed mark is wrapped as a store failure, which makes Run end the pass.
    if (Status st = p_.Store->Mark(ctx, id, state, reason, dup); !st)
      return Fail(storeError(st.error()));
    return Ok();
  }

  // Three outcomes: no file gives an empty optional, a valid file gives its case, and a file that
  // is foreign or malformed gives an error, so it is not overwritten.
  Result<std::optional<bugreport::Case>> existingCase(const Context& ctx, const std::string& id) {
    std::optional<std::string> got = KORVEL_TRY(p_.Drop->Get(ctx, id + ".json"));
    if (!got) return std::nullopt;
    const std::string wrong =
        fmt::format("bugwatch: the drop's file for {} isn't this report's case file", id);
    Result<bj::value> v = json::Parse(*got);
    const bj::object* o = v && v->is_object() ? &v->as_object() : nullptr;
    auto str = [&](std::string_view k) -> std::string {
      const bj::value* m = o ? o->if_contains(k) : nullptr;
      return m && m->is_string() ? std::string(m->as_string()) : "";
    };
    const std::string schema = str("schema");
    if (!o || (schema != kSchemaV2 && schema != kSchemaV1) || str("report_id") != id)
      return Fail(wrong);
    // The report's line count isn't in the file, so the highest excerpt end stands in for it:
    // excerpts 3-5 and 10-12 give 12. Without excerpts it is 0.
    int64_t lines = 0;
    if (const bj::value* ex = o->if_contains("excerpts"); ex && ex->is_array())
      for (const bj::value& e : ex->as_array())
        if (const bj::value* end = e.is_object() ? e.as_object().if_contains("end") : nullptr;
            end && end->is_int64())
          lines = std::max(lines, end->as_int64());
    const bj::value* raw = o->if_contains("case");
    Result<bugreport::Case> c =
        raw ? bugreport::ParseCase(bj::serialize(*raw), {.Lines = lines, .V1 = schema == kSchemaV1})
            : Result<bugreport::Case>(Fail("no case"));
    // Duplicates are settled without a file, so a stored case that names one can't be valid here.
    if (!c || !c->dup_of.empty())
      return Fail(fmt::format("bugwatch: the drop's file for {} doesn't hold a valid case", id));
    return std::optional<bugreport::Case>(std::move(*c));
  }

  Result<std::string> caseFile(const std::string& id, const bugreport::Case& c,
                               const std::vector<std::string>& lines) {
    json::Writer w;
    w.BeginObject();
    w.Key("schema");
    w.String(kSchemaV2);
    w.Key("report_id");
    w.String(id);
    w.Key("model");
    w.String(p_.Reader->Model());
    w.Key("case");
    w.Raw(json::Marshal(c));
    w.Key("excerpts");
    w.BeginArray();
    const int64_t n = static_cast<int64_t>(lines.size());
    for (const bugreport::EvidenceRef& e : c.evidence) {
      // Checked before lines is indexed, and it makes the loop below end. With 10 lines, 3-5
      // copies indexes 2 to 4, while 0-2, 5-3 and 9-11 are refused and the report goes to a
      // person.
      if (e.start < 1 || e.start > e.end || e.end > n)
        return Fail(fmt::format("evidence {}-{} outside {} lines", e.start, e.end, n));
      Excerpt x{.start = e.start, .end = e.end};
      for (int64_t i = e.start; i <= e.end; ++i)
        x.lines.push_back(bugreport::CaseLine(lines[i - 1]));
      w.Raw(json::Marshal(x));
    }
    w.EndArray();
    w.Key("created_at");
    w.String(FormatRFC3339(p_.Now()));
    w.EndObject();
    std::string out = w.Take();
    // Measured on the finished JSON; exactly 65536 bytes still pass.
    if (out.size() > kCaseFileMax)
      return Fail(
          fmt::format("the case file is {} bytes, over the driver's {}", out.size(), kCaseFileMax));
    return out;
  }

  const Pass& p_;
  PassResult& res_;
};

}  // namespace

std::optional<std::string> ReportFromIssue(std::string_view id, std::string_view body) {
  // The fence stands in the body among the filing's own text: from its
  // first marker line to its last.
  Result<bugreport::Unfenced> u = bugreport::Unfence(body);
  if (!u) {
    size_t at = body.find("<<<KORVEL-DATA ");
    size_t end = body.rfind(">>>");
    if (at == std::string_view::npos || end == std::string_view::npos || end < at)
      return std::nullopt;
    // The cut runs through the line break that ends the last marker's line, or to the end of the
    // body if there is none. With the start at 10 and the break at 50 it takes 41 characters.
    size_t nl = body.find('\n', end);
    u = bugreport::Unfence(body.substr(at, nl == std::string_view::npos ? nl : nl + 1 - at));
    if (!u) return std::nullopt;
  }
  // The label ties the fenced text to this report, so a fence made for another id is refused, as
  // is text that isn't JSON.
  if (u->label != "report " + std::string(id) || !json::Parse(u->text)) return std::nullopt;
  return std::move(u->text);
}

Result<bool> prefilterHit(std::string_view report) {
  Result<redact::Value> v = redact::Parse(report);
  if (!v) return Fail(v.error());
  bugreport::Prefilter pf;
  walk(pf, *v);
  return pf.Result().total > 0;
}

Result<PassResult> Pass::Run(const Context& ctx) const {
  PassResult res;
  // A limit of zero or less means the default of 200.
  Result<std::vector<Report>> pending = Store->Pending(ctx, Limit < 1 ? 200 : Limit);
  if (!pending) return Fail(pending.error());
  Run1 run(*this, res);
  for (const Report& r : *pending) {
    // Asked before each report, so a cancelled pass stops between two reports and not halfway
    // through one.
    if (Status st = ctx.Err(); !st) return Fail(st.error());
    Status st = run.one(ctx, r);
    if (st) continue;
    // Reaching the cap isn't an error: the counts so far are returned, and the remaining reports
    // stay unmarked.
    if (Is(st.error(), ErrDailyCap)) {
      res.Capped = true;
      return res;
    }
    // The pointer form of any_cast gives null for another payload type instead of throwing. On a
    // store failure the caller gets the inner error and no counts.
    if (std::any_cast<StoreFailure>(&st.error().payload()))
      return Fail(st.error().wrapped().front());
    // Other errors cost only this report. They arise before its mark, so this run leaves its state
    // in the store as it was.
    ++res.Deferred;
  }
  return res;
}

}  // namespace korvel::bugwatch
