// Feeds outside bytes to the bug report readers at intake: the submitted
// report (the re-scan at control), the person's filled-in draft, the
// model's case and a data fence. A re-scanned report re-scans to itself
// (but for the pre-filter's count of the hidden characters it removed); a
// report built from a draft writes Markdown that reads back as a draft
// building the same Markdown; a case that parses parses again from its own encoding; an
// intact fence unfences again as it fences.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "bugreport/case.h"
#include "bugreport/fence.h"
#include "bugreport/guide.h"
#include "bugreport/prefilter.h"
#include "bugreport/report.h"
#include "bugreport/rescan.h"
#include "harness.h"

namespace {

using namespace korvel;
using namespace korvel::bugreport;

// The pre-filter counts hidden characters before the scrub removes them, so
// a re-scan of a report that had some loses those hits, and only those: its
// JSON is the first re-scan's report under the new pre-filter, which counts
// nothing the first didn't, and it re-scans to itself.
void Submitted(std::string_view in) {
  Result<Arrived> a = Rescan(in);
  if (!a) return;
  Result<Arrived> again = Rescan(a->json);
  if (!again || again->hidden != 0) __builtin_trap();
  if (a->hidden == 0) {
    if (again->json != a->json) __builtin_trap();
    fuzz::Reached("bug report rescanned");
    return;
  }
  const PrefilterResult& was = a->report.prefilter;
  for (const auto& [id, n] : again->report.prefilter.hits)
    if (auto it = was.hits.find(id); it == was.hits.end() || it->second < n) __builtin_trap();
  bugreport::Report expect = a->report;
  expect.prefilter = again->report.prefilter;
  Result<std::string> j = expect.Marshal();
  if (!j || *j != again->json) __builtin_trap();
  Result<Arrived> third = Rescan(again->json);
  if (!third || third->json != again->json || third->hidden != 0) __builtin_trap();
  fuzz::Reached("bug report hidden removed");
}

// A text holding a line that opens a section ("## ") or a fence reads back
// as the Markdown's own structure; the round trip is promised only for
// reports without one.
bool holdsStructure(const bugreport::Report& r) {
  std::vector<std::string_view> texts{r.title,   r.component,  r.kind_hint,        r.frequency,
                                      r.when,    r.error_code, r.versions.control, r.what_happened,
                                      r.expected};
  for (const std::string& s : r.steps) texts.push_back(s);
  if (r.last_error) {
    texts.push_back(r.last_error->error);
    texts.push_back(r.last_error->code);
  }
  for (std::string_view t : texts)
    for (size_t at = 0;;) {
      const size_t nl = t.find('\n', at);
      const std::string_view line = t.substr(at, nl == std::string_view::npos ? nl : nl - at);
      if (line.starts_with("## ") || line.starts_with("```")) return true;
      if (nl == std::string_view::npos) break;
      at = nl + 1;
    }
  return false;
}

void DraftText(std::string_view in) {
  Result<Draft> d = ParseDraft(in);
  if (!d) return;
  Result<bugreport::Report> r = Build({*d, {}, "", std::nullopt, Time{}, {}, {}});
  if (!r) return;
  // The report fills what the draft left out ("unknown" for no component),
  // so the fixed point is the report's own Markdown: read back and built
  // again, it writes the same text and reads back the same draft. The
  // second build masks no identities: its fresh redactor meets the first
  // one's labels, which change the text around an address the first left
  // alone ("e::.b" became "e::.host-1"), so a new label there is no fault
  // of the reading; labels themselves stay (the redactor's own tests).
  const std::string md = r->Markdown();
  Result<Draft> back = ParseDraft(md);
  if (!back) __builtin_trap();
  if (holdsStructure(*r)) return;
  const std::vector<std::string> allKinds(redact::kKinds.begin(), redact::kKinds.end());
  Result<bugreport::Report> again = Build({*back, {}, "", std::nullopt, Time{}, allKinds, {}});
  if (!again || again->Markdown() != md) __builtin_trap();
  Result<Draft> back2 = ParseDraft(md);
  if (!back2 || !(*back2 == *back)) __builtin_trap();
  fuzz::Reached("bug draft round trip");
}

void CaseText(std::string_view in) {
  const CaseContext cc{.Lines = 40, .Candidates = {"bug_1"}};
  Result<Case> c = ParseCase(in, cc);
  if (!c) return;
  Result<Case> back = ParseCase(json::Marshal(*c), cc);
  if (!back || !(*back == *c)) __builtin_trap();
  fuzz::Reached("bug case round trip");
}

void FenceText(std::string_view in) {
  Result<Unfenced> u = Unfence(in);
  if (!u) return;
  Result<Unfenced> back = Unfence(Fence(u->label, u->text));
  if (!back || back->label != u->label || back->text != u->text) __builtin_trap();
  fuzz::Reached("fence round trip");
}

}  // namespace

KORVEL_FUZZ_TARGET(bugreport) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Submitted(in);
  DraftText(in);
  CaseText(in);
  FenceText(in);
  if (Check(in).total < 0) __builtin_trap();
  return 0;
}
