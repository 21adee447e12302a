/*
 * Judges one document of a node by comparing the receipt it reported with the fingerprint wanted
 * now. Verdict goes through its tests in a fixed order and returns at the first that fits, with
 * the evidence for it; parseTime makes the reported time comparable, and bare brings both
 * fingerprints to the same form. Nothing is kept between calls.
 */
#include "edge/convergence/verdict.h"

#include <chrono>
#include <cmath>

namespace korvel::edge::convergence {

namespace verdict {

bool success(std::string_view r) { return r == "applied" || r == "unchanged" || r == "ok"; }

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(kBlank);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kBlank) - a + 1);
}

bool hasZone(std::string_view s) {
  // "...hh:mm:ss[.frac]±hh:mm": the offset's sign stands six from the end.
  return s.size() >= 6 && (s[s.size() - 6] == '+' || s[s.size() - 6] == '-') &&
         s[s.size() - 3] == ':';
}

}  // namespace verdict

std::optional<Time> parseTime(std::string_view in) {
  std::string s(verdict::trim(in));
  // The Z must go first, or hasZone would miss it and a second zone would be added. "2026-05-01
  // 10:20:30" gets its T below, then +00:00 as it has no zone.
  if (s.ends_with("Z")) s.replace(s.size() - 1, 1, "+00:00");
  if (s.size() == 10) s += "T00:00:00+00:00";
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  if (s.size() > 10 && !verdict::hasZone(s)) s += "+00:00";
  Result<Time> t = ParseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

std::string bare(const std::string* s) {
  if (!s) return "";
  // Blanks go first, as they would hide the quotes; blanks inside the quotes stay.
  std::string_view v = verdict::trim(*s);
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::pair<State, Detail> Verdict(const Receipt* r, const std::string* live, Time now,
                                 Duration interval, int64_t multiplier, std::string_view doc) {
  if (interval == Duration{0}) interval = std::chrono::minutes(15);
  if (multiplier == 0) multiplier = 3;
  const bool config = doc == "config";
  // Both stay null without a receipt; the NO-RECEIPT return below comes before they are read.
  const std::optional<std::string>* result = nullptr;
  const std::optional<std::string>* fp = nullptr;
  if (r) {
    result = config ? &r->ConfigResult : &r->NftResult;
    fp = config ? &r->ConfigFP : &r->NftFP;
  }
  if (!live) return {ConvergeState::kNoConfig, {}};
  if (!r || (r->LastRun.empty() && !r->NftResult && !r->NftFP && !r->ConfigResult && !r->ConfigFP))
    return {ConvergeState::kNoReceipt, {}};
  if (config && !*result && !*fp) return {ConvergeState::kNotDeployed, {.LastRun = r->LastRun}};
  // A time that can't be read skips the age test instead of counting as stale.
  if (std::optional<Time> ran = parseTime(r->LastRun)) {
    Duration age = now - *ran;
    // With the defaults the limit is 15 min × 3 = 2700 s, and an age of exactly that still passes.
    if (age > interval * multiplier) {
      double s = std::chrono::duration<double>(age).count();
      return {ConvergeState::kStale,
              {.LastRun = r->LastRun, .AgeS = static_cast<int64_t>(std::round(s))}};
    }
  }
  // A missing result is no failure; the fingerprints then decide.
  if (*result && !verdict::success(**result))
    return {ConvergeState::kApplyFailed, {.LastRun = r->LastRun, .Result = **result}};
  const std::string applied = bare(*fp ? &**fp : nullptr);
  const std::string want = bare(live);
  if (applied == want)
    return {ConvergeState::kConverged, {.AppliedFP = applied, .LastRun = r->LastRun}};
  return {ConvergeState::kDrift, {.AppliedFP = applied, .LiveFP = want, .LastRun = r->LastRun}};
}

}  // namespace korvel::edge::convergence
