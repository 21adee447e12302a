/*
 * Sorts an org's certificate trouble into findings without writing anything. certFindings takes
 * one pass over the device rows and drops each troubled device into one of three lists by presence
 * and certificate dates, then reads the CAs, the TLS certificates and the signer's refusals in
 * turn. A list becomes a finding only when it isn't empty, with its names joined by nameList or,
 * for refusals, by a plain loop. CertFindings wraps this in a transaction and supplies one clock
 * reading, against which all the windows are measured.
 */
#include "core/fleet/certwatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "core/core.h"
#include "core/org/settings.h"
#include "store/db/names.h"
#include "store/db/pki.h"
#include "store/store.h"

namespace korvel::core {

namespace db = store::db;

namespace certwatch {

using std::chrono::hours;
using std::chrono::nanoseconds;

constexpr double kDefaultFraction = 0.5;
// Besides device presence, this window also bounds the signer refusals, whose message spells out
// "last 24 h"; a change here has to be carried into that text.
constexpr auto kPresent = hours(24);
constexpr auto kTLSWindow = hours(24 * 21);
// Printed in the finding while kTLSWindow goes to the query, so the two must change together.
constexpr int kTLSDays = 21;
constexpr auto kCAProblem = hours(24 * 90);
constexpr auto kCAWarning = hours(24 * 365);

// renew_fraction as a number strictly between 0 and 1, else 0.5.
double fraction(const SettingsMap& settings) {
  auto it = settings.find("renew_fraction");
  if (it == settings.end()) return kDefaultFraction;
  auto v = json::Parse(it->second);
  // A setting that doesn't parse, or parses to something other than a number such as "x" in
  // quotes, falls back instead of failing the whole run.
  if (!v || !v->is_number()) return kDefaultFraction;
  double f = v->to_number<double>();
  return f > 0 && f < 1 ? f : kDefaultFraction;
}

int64_t ns(Time t) { return std::chrono::duration_cast<nanoseconds>(t.time_since_epoch()).count(); }

// Past the overdue point: halfway from the renewal point (the fraction f of
// the lifetime, truncated toward zero) to not_after.
bool overdue(Time nb, Time na, double f, Time now) {
  // With 30 days of life and f = 0.5, renewal is due on day 15 and the overdue point is 15 + 15/2
  // = day 22.5. With f = 0.8 they are day 24 and day 27.
  int64_t life = ns(na) - ns(nb);
  int64_t renew = ns(nb) + static_cast<int64_t>(static_cast<double>(life) * f);
  int64_t due = renew + (ns(na) - renew) / 2;
  return ns(now) > due;
}

// For findings that are a problem of the org as a whole; those with another severity or no next
// step are built in place.
Finding orgFinding(std::string code, std::string detail, std::string next) {
  return {.code = std::move(code),
          .severity = "problem",
          .detail = std::move(detail),
          .next = std::move(next),
          .Subject = "org"};
}

}  // namespace certwatch

std::string cutList(const std::vector<std::string>& items, std::string_view sep,
                    std::string_view more_prefix) {
  constexpr size_t kShown = 10;
  std::string out;
  for (size_t i = 0; i < items.size() && i < kShown; ++i) {
    if (i) out += sep;
    out += items[i];
  }
  // Exactly ten items get no tail. The subtraction is unsigned and relies on this size check to
  // stay above zero.
  if (items.size() > kShown) out += fmt::format("{}{} more", more_prefix, items.size() - kShown);
  return out;
}

std::string nameList(std::vector<std::string>& texts) {
  // Sorting before the cut makes the ten names shown independent of the order the rows came in.
  std::ranges::sort(texts);
  return cutList(texts, "; ", "; and ");
}

Result<std::vector<Finding>> certFindings(const Context& ctx, store::Tx& tx, Time now) {
  using namespace certwatch;
  const double f = fraction(KORVEL_TRY(Settings(ctx, tx)));
  std::vector<std::string> expired_seen, overdue_list, lapsed_quiet;
  for (const db::CertWatchRowsRow& r : KORVEL_TRY(db::CertWatchRows(ctx, tx, tx.OrgText()))) {
    // A device with no last_seen is quiet, and one seen exactly 24 hours ago is still present.
    bool present = r.last_seen && now - *r.last_seen <= kPresent;
    std::string label = r.kind + " " + r.id;
    // Tested before the dates, so not_before and not_after are read only from rows that have a
    // certificate.
    if (!r.has_cert) {
      if (present)
        expired_seen.push_back(label + " (no live cert)");
      else
        lapsed_quiet.push_back(std::move(label));
    } else if (r.not_after > now) {
      if (present && overdue(r.not_before, r.not_after, f, now))
        overdue_list.push_back(label + " (expires " + FormatRFC3339(r.not_after) + ")");
    } else if (present) {
      expired_seen.push_back(label + " (expired " + FormatRFC3339(r.not_after) + ")");
    } else {
      // Quiet devices with an expired certificate and those with none share this list, so the
      // label carries no date.
      lapsed_quiet.push_back(std::move(label));
    }
  }

  std::vector<Finding> out;
  if (!expired_seen.empty())
    out.push_back(orgFinding(
        "cert_expired_seen",
        fmt::format("{} devices check in with an expired cert or none, so recovery by standing "
                    "isn't issuing: {}",
                    expired_seen.size(), nameList(expired_seen)),
        "check the signer and the device's standing (korvel device show)"));
  if (!overdue_list.empty())
    out.push_back(orgFinding(
        "cert_renewal_overdue",
        fmt::format("{} devices check in but haven't renewed past renew_fraction {:.2f}: {}",
                    overdue_list.size(), f, nameList(overdue_list)),
        "look for cert_renewal_refused and the devices' issue errors"));
  if (!lapsed_quiet.empty())
    out.push_back({.code = "cert_lapsed_quiet",
                   .severity = "info",
                   .detail = fmt::format(
                       "{} quiet devices hold an expired cert; each renews by standing when it "
                       "next checks in: {}",
                       lapsed_quiet.size(), nameList(lapsed_quiet)),
                   .Subject = "org"});

  for (const db::Ca& ca : KORVEL_TRY(db::ListCAs(ctx, tx, tx.OrgText()))) {
    if (ca.state != CaState::kActive) continue;
    // Negative once the CA has expired, which still falls under the "problem" bound below.
    auto left = ca.not_after - now;
    if (left >= kCAWarning) continue;
    out.push_back(
        {.code = "ca_expiring",
         .severity = left < kCAProblem ? "problem" : "warning",
         .detail = fmt::format("the org CA {} expires {}", ca.id, FormatRFC3339(ca.not_after)),
         .next = "rotate the org CA (stage, overlap, promote) before its devices' "
                 "certs outlive it"});
  }

  std::vector<std::string> tls;
  // The query does the filtering by both bounds. Rows already past not_after come back too, hence
  // the choice of "expires" or "expired" in the text.
  for (const db::TLSCertsExpiringRow& r : KORVEL_TRY(db::TLSCertsExpiring(
           ctx, tx,
           {.org_id = tx.Org(), .not_after = now + kTLSWindow, .last_seen = now - kPresent})))
    tls.push_back(fmt::format("{} {} {}.{} ({} {})", r.name, r.device_id, r.label, r.zone,
                              r.not_after > now ? "expires" : "expired",
                              FormatRFC3339(r.not_after)));
  if (!tls.empty())
    out.push_back(orgFinding(
        "tls_cert_expiring",
        fmt::format("{} present devices' TLS certs are within {} days of not_after or past it, "
                    "so tls-renew isn't landing: {}",
                    tls.size(), kTLSDays, nameList(tls)),
        "read the tls-renew job's errors and the ACME account's orders (rate limits, DNS-01 "
        "delegation)"));

  std::vector<std::string> refused;
  // The query groups refusals by op and subject and applies the threshold of two; the loop just
  // formats the count it returns.
  for (const db::CountSignerRefusalsRow& r :
       KORVEL_TRY(db::CountSignerRefusals(ctx, tx, {.org_id = tx.OrgText(), .ts = now - kPresent})))
    refused.push_back(fmt::format("{} {} \u00d7{}", r.op, r.subject, r.n));
  if (!refused.empty()) {
    std::string joined;
    // Unlike the other lists this one is neither sorted nor cut at ten.
    for (size_t i = 0; i < refused.size(); ++i) joined += (i ? ", " : "") + refused[i];
    out.push_back(orgFinding("cert_renewal_refused",
                             "the signer refused the same subject's issuance twice or more in the "
                             "last 24 h: " +
                                 joined,
                             "read the refusals' detail in signer_audit (the error says which "
                             "rule refused)"));
  }
  return out;
}

Result<std::vector<Finding>> CertFindings(Core& c, const Context& ctx, const OrgID& org) {
  Time now = Clock(c);
  std::vector<Finding> out;
  // An error inside the lambda comes back through InOrg and returns here, so a partly built list
  // never reaches the caller.
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    out = KORVEL_TRY(certFindings(ctx, tx, now));
    return Ok();
  }));
  return out;
}

}  // namespace korvel::core
