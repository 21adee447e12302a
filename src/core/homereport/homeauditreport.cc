/*
 * Condenses a home audit report into a map of JSON values: totals, and a tally by class for each
 * list of pairs. Error texts are matched against a phrase table and replaced by fixed wording, so
 * their details stay out of the summary, while a differing standing is kept word for word. Summary
 * sends the pair lists through classesOf, which sorts reasons with auditReasonClass, and that
 * leaves failed answers to auditErrClass.
 */
#include "core/homereport/homeauditreport.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <initializer_list>
#include <set>
#include <utility>

namespace korvel::core {
namespace {

// Lowers ASCII letters only, so the result doesn't depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

// Phrases must be written in lower case, because the error is lowered before the search.
struct errClassRow {
  std::initializer_list<std::string_view> phrases;
  std::string_view cls;
};

// Row order decides: an error naming both a registry refusal and the
// federation check is a registry matter.
const errClassRow kErrClasses[] = {
    {{"no check of the home"}, "no check of the home available here"},
    {{"isn't registered", "not registered", "unregistered"},
     "the home org isn't registered (with an allocation)"},
    {{"controller"}, "the home org has no registered controller"},
    {{"connection refused", "timeout", "deadline", "dial ", "no such host", "eof", "unreachable",
      "http ", "couldn't reach", "closed pool", "no answer"},
     "the home org couldn't be reached"},
    {{"trust doc", "anchor"}, "the home org's trust doc doesn't check out"},
    {{"verify", "fedtrust", "signature", "signed"}, "the home's answer didn't verify"},
};

constexpr std::string_view kNoVerified = "no verified answer";

// The set has already sorted the texts and dropped repeats; an empty set gives an empty array, not
// null.
boost::json::array sortedArray(const std::set<std::string>& s) {
  boost::json::array a;
  for (const std::string& v : s) a.emplace_back(v);
  return a;
}

// class key -> {"count", "reasons"} over one pair list.
boost::json::object classesOf(const std::vector<HomeAuditPair>& pairs) {
  struct cls {
    int64_t count = 0;
    std::set<std::string> reasons;
  };
  std::map<std::string, cls> by;
  for (const HomeAuditPair& p : pairs) {
    // A pair the home gave no standing for reads "<kind>: rows <db>, signed not asked".
    std::string key = p.kind + ": rows " + p.db + ", signed " +
                      (p.signed_.empty() ? std::string("not asked") : p.signed_);
    cls& c = by[key];
    ++c.count;
    // A pair without a reason is counted but adds no text; a class with none at all gets null for
    // its reasons.
    if (std::string r = auditReasonClass(p.reason); !r.empty()) c.reasons.insert(std::move(r));
  }
  boost::json::object out;
  for (const auto& [key, c] : by) {
    boost::json::object o;
    o["count"] = c.count;
    if (c.reasons.empty())
      o["reasons"] = nullptr;
    else
      o["reasons"] = sortedArray(c.reasons);
    out[key] = std::move(o);
  }
  return out;
}

}  // namespace

// "Dial home: EOF" is lowered and meets "dial ", so the home couldn't be reached. An empty error
// matches no row and gets the last text.
std::string auditErrClass(std::string_view err) {
  std::string l = lower(err);
  for (const errClassRow& row : kErrClasses)
    for (std::string_view p : row.phrases)
      if (l.find(p) != std::string::npos) return std::string(row.cls);
  return "another error (in the control log)";
}

std::string auditReasonClass(std::string_view reason) {
  if (reason.empty()) return "";
  if (reason.starts_with("the standing differs: ")) return std::string(reason);
  if (reason.starts_with("not asked yet"))
    return "not asked yet: the home's signer has no record of answering this org about the device";
  // "no verified answer: timeout" leaves ": timeout" to classify, giving "no verified answer: the
  // home org couldn't be reached".
  if (reason.starts_with(kNoVerified))
    return "no verified answer: " + auditErrClass(reason.substr(kNoVerified.size()));
  return "another error (in the control log)";
}

std::map<std::string, boost::json::value> Summary(const HomeAuditReport& r) {
  std::set<std::string> unaskable;
  for (const std::string& u : r.unaskable) {
    // Only the text after the first ": " is classified; an entry without one counts as another
    // error.
    size_t at = u.find(": ");
    unaskable.insert(auditErrClass(at == std::string::npos ? std::string_view{}
                                                           : std::string_view(u).substr(at + 2)));
  }
  std::map<std::string, int64_t> looser;
  // Entries are tallied by the part before their first colon, or whole if they have none.
  for (const HomeAuditBind& b : r.binds)
    for (const std::string& l : b.looser) ++looser[l.substr(0, l.find(':'))];
  boost::json::object looser_obj;
  for (const auto& [k, n] : looser) looser_obj[k] = n;
  boost::json::object sources;
  for (const auto& [k, n] : r.sources) sources[k] = n;

  std::map<std::string, boost::json::value> m;
  m["build"] = r.build;
  m["clean"] = r.clean;
  m["recorded"] = r.recorded;
  m["pairs"] = r.pairs;
  m["agree"] = r.agree;
  m["differences"] = static_cast<int64_t>(r.differences.size());
  m["difference_classes"] = classesOf(r.differences);
  m["not_asked"] = static_cast<int64_t>(r.not_asked.size());
  m["not_asked_classes"] = classesOf(r.not_asked);
  m["signed_only"] = static_cast<int64_t>(r.signed_only.size());
  m["signed_only_classes"] = classesOf(r.signed_only);
  // Counts entries, while the reasons beside it list each class once, so the two can differ in
  // size.
  m["unaskable"] = static_cast<int64_t>(r.unaskable.size());
  m["unaskable_reasons"] = sortedArray(unaskable);
  m["looser"] = std::move(looser_obj);
  m["sources"] = std::move(sources);
  return m;
}

}  // namespace korvel::core
