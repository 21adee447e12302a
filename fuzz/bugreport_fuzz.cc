// Feeds outside bytes to the bug report readers at intake: the submitted
// report (the re-scan at control), the person's filled-in draft, the
// model's case and a data fence. A re-scanned report re-scans to itself; a
// report built from a draft writes Markdown that reads back as a draft
// building the same Markdown; a case that parses parses again from its own encoding; an
// intact fence unfences again as it fences.
#include <cstddef>
#include <cstdint>
#include <string_view>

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

void Submitted(std::string_view in) {
  Result<Arrived> a = Rescan(in);
  if (!a) return;
  Result<Arrived> again = Rescan(a->json);
  if (!again || again->json != a->json || again->hidden != 0) __builtin_trap();
  fuzz::Reached("bug report rescanned");
}

void DraftText(std::string_view in) {
  Result<Draft> d = ParseDraft(in);
  if (!d) return;
  Result<bugreport::Report> r = Build({*d, {}, "", std::nullopt, Time{}, {}, {}});
  if (!r) return;
  // The report fills what the draft left out ("unknown" for no component),
  // so the fixed point is the report's own Markdown: read back and built
  // again, it writes the same text and reads back the same draft.
  const std::string md = r->Markdown();
  Result<Draft> back = ParseDraft(md);
  if (!back) __builtin_trap();
  Result<bugreport::Report> again = Build({*back, {}, "", std::nullopt, Time{}, {}, {}});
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
