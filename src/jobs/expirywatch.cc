// The expiry watch (what the instance can't renew by itself, due within 21
// days) and the CT watch (certificates of the instance's org zones it never
// ordered, and a CT source that stays unreadable).
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "core/config/registry_config.h"
#include "core/core.h"
#include "core/service/dns_config.h"
#include "crypto/cert.h"
#include "expiry/expiry.h"
#include "jobs/ct_state.h"
#include "jobs/runner.h"
#include "store/db/core.h"
#include "store/db/jobs.h"
#include "store/db/names.h"
#include "store/db/orgs.h"
#include "store/store.h"

namespace korvel::jobs {
namespace ctwatch {

namespace db = store::db;
using std::chrono::days;
using std::chrono::hours;

// Used when the watch sets no positive CTLookback. CTWatchJob only ever widens the window from
// this value.
constexpr hours kLookback{49};
constexpr days kFirstWindow{14};
// Age the last good read, or the first try, must reach before a page goes out. The test is a
// strict less-than, so exactly 48 h already pages.
constexpr hours kQuiet{48};
constexpr hours kRepage{6};
// CTWatchJob builds its failure text with this same prefix and ctSourceCovered recognises it by
// text alone, so the two wordings must stay in step.
constexpr std::string_view kUnavailable = "ct source unavailable: ";

// Marks an error as the CT source being unreadable; its text is the
// source's error's.
struct SourceError {
  // Kept whole, so CTWatchJob can page with the plain cause and put its own prefix on the returned
  // error.
  Error err;
};
Error Source(Error err) {
  // The text has to be copied out first, because the next line moves err into the payload.
  std::string text = err.text();
  return Error::Typed(std::move(text), SourceError{std::move(err)});
}

// Puts a certificate name in the form ctOurs compares: "API.Acme.example." becomes
// "api.acme.example". One trailing dot is removed, not several.
std::string Bare(std::string name) {
  if (name.ends_with('.')) name.pop_back();
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
}

std::vector<std::string> Strings(const std::vector<Bytes>& in) {
  std::vector<std::string> out;
  for (const Bytes& b : in) out.emplace_back(b.begin(), b.end());
  return out;
}

}  // namespace ctwatch

bool ctOurs(const std::vector<std::string>& names, std::string_view domain,
            const std::vector<std::string>& zones) {
  for (const std::string& raw : names) {
    std::string n = ctwatch::Bare(raw);
    if (n == domain || n == fmt::format("*.{}", domain)) return true;
    for (const std::string& z : zones)
      if (n == z || n.ends_with("." + z)) return true;
  }
  return false;
}

// True while the job's last failure was the source's and its last start is at most two intervals
// old. At a 24 h interval a start 30 h ago is covered and one 49 h ago is not. A record without an
// error or a start is not covered.
bool ctSourceCovered(Time now, Duration interval, const store::db::JobRun& rec) {
  return rec.last_error && rec.last_error->starts_with(ctwatch::kUnavailable) && rec.last_start &&
         now - *rec.last_start <= 2 * interval;
}

Status ExpiryWatchJob(Env& env, const Context& ctx) {
  const Time at = env.clock().Now();
  std::vector<expiry::Item> items;
  for (const std::string& host : env.expiry().TLSHosts) {
    expiry::Item it{
        .Name = "tls " + host,
        .Owner = "the TLS front on the control VM (Caddy ACME; kept disk, decision 284)"};
    // A failed read is stored on the item instead of returned, so one dead endpoint doesn't stop
    // the others from being checked.
    if (Result<Time> end = env.expiry().TLS->NotAfter(ctx, host); end)
      it.NotAfter = *end;
    else
      it.Err = end.error();
    items.push_back(std::move(it));
  }
  if (env.core().Registry->Configured()) {
    const core::RegistryConfig& reg = *env.core().Registry;
    auto [item, configured] =
        expiry::Delegation(reg.Root.Alg, reg.Root.Raw, ctwatch::Strings(reg.Rollovers),
                           ctwatch::Strings(reg.Delegations));
    if (configured) items.push_back(std::move(item));
  }
  // No value means the trust file isn't watched. An unverified one carries an error as well as a
  // date, and the loop below tests the error first, so its date is never judged.
  if (std::optional<TrustEnd> trust = env.expiry().Trust->End()) {
    expiry::Item it{.Name = "release trust.json",
                    .Owner = "the release key ceremony (a new trust.json version)",
                    .NotAfter = trust->at};
    if (!trust->verified) it.Err = Error::New("no trust.json verified yet");
    items.push_back(std::move(it));
  }
  // Failures are gathered and returned after the loop, so due items are still raised in a run that
  // ends as failed.
  std::vector<Error> failed;
  for (const expiry::Item& it : items) {
    if (it.Err) {
      failed.push_back(Error::Prefix(it.Name, *it.Err));
      continue;
    }
    if (it.Due(at)) env.alertAs(ctx, std::nullopt, "expiry", it.Name, it.Message(at));
  }
  if (failed.empty()) return Ok();
  return Fail(Error::Join(std::move(failed)));
}

// Without a ct-watch row the result keeps a zero time. A row that never succeeded gives its
// creation time with real false, which callers use to tell "first tried" from "last read".
Result<CTRead> ctLastRead(Env& env, const Context& ctx) {
  namespace db = ctwatch::db;
  CTRead last;
  KORVEL_TRY(env.core().DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    std::vector<db::JobRun> runs = KORVEL_TRY(db::ListJobRuns(ctx, tx));
    last = {};
    for (const db::JobRun& r : runs) {
      if (r.name != "ct-watch") continue;
      last.at = r.last_ok ? *r.last_ok : r.created_at;
      last.real = r.last_ok.has_value();
    }
    return Ok();
  }));
  return last;
}

Status CTWatchJob(Env& env, const Context& ctx) {
  const Time at = env.clock().Now();
  const CTRead last = KORVEL_TRY(ctLastRead(env, ctx));
  const Duration lookback = env.expiry().CTLookback > Duration{0} ? env.expiry().CTLookback
                                                                  : Duration(ctwatch::kLookback);
  // The window grows to cover the gap since the last read plus an hour of overlap. Last read 24 h
  // ago gives 25 h, so the default 49 h stands; 60 h ago gives 61 h. Never read and first tried 3
  // days ago gives 73 h, which the first-window floor lifts to 14 days.
  Duration window = lookback;
  if (last.at != Time{} && lookback < (at - last.at) + ctwatch::hours(1))
    window = (at - last.at) + ctwatch::hours(1);
  if (!last.real && window < ctwatch::kFirstWindow) window = ctwatch::kFirstWindow;
  // A window wider than the lookback also asks for expired certificates, since one may have been
  // logged and run out during the gap.
  const bool expired = window > lookback;

  Status st = Ok();
  Result<std::vector<expiry::CTEntry>> entries =
      env.expiry().CT->Entries(ctx, env.expiry().CTDomain, expired);
  if (!entries)
    st = Fail(ctwatch::Source(entries.error()));
  else
    st = ctWatch(env, ctx, env.expiry(), *entries, window, at);
  if (!st) {
    // Only a SourceError leads to the page and the prefix. Database and parse failures go back
    // unchanged.
    const ctwatch::SourceError* src = As<ctwatch::SourceError>(st.error());
    if (!src) return st;
    ctSourcePage(env, ctx, at, last, src->err);
    return Fail(Error::Prefix("ct source unavailable", src->err));
  }
  CTState& s = env.ctState();
  MutexLock l(s.mu);
  // Clearing the mark after a good run lets the next outage page without waiting out the spacing
  // of the previous one.
  s.paged = Time{};
  return Ok();
}

Status ctWatch(Env& env, const Context& ctx, const ExpiryWatch& w,
               const std::vector<expiry::CTEntry>& entries, Duration window, Time at) {
  namespace db = ctwatch::db;
  const std::string suffix = !env.core().DNS->Suffix.empty() ? env.core().DNS->Suffix : w.CTDomain;
  std::vector<std::string> zones;
  std::set<std::string> known;
  int64_t live = 0;
  KORVEL_TRY(env.eachOrg(ctx, [&](store::Tx& tx, const OrgID&) -> Status {
    db::Org org = KORVEL_TRY(db::GetOrg(ctx, tx, tx.Org()));
    zones.push_back(fmt::format("{}.{}", org.handle, suffix));
    std::vector<std::string> pems = KORVEL_TRY(db::TLSBundleCerts(ctx, tx, tx.Org()));
    for (size_t i = 0; i < pems.size(); ++i) {
      if (pems[i].find("-----BEGIN ") == std::string::npos)
        return Fail(fmt::format("tls_bundles row {}: no PEM block", i));
      Result<crypto::CertInfo> cert = crypto::ReadCertPEM(pems[i]);
      if (!cert) return Fail(Error::Prefix(fmt::format("tls_bundles row {}", i), cert.error()));
      // Serials of all orgs go into one set, and they pass through NormSerial so that spelling
      // differences don't make a known certificate look foreign.
      known.insert(expiry::NormSerial(HexEncode(cert->serial)));
      // Certificates valid for less than a day don't count, so a fresh one that isn't listed yet
      // can't make the source look silent.
      if (cert->not_after > at && cert->not_before < at - ctwatch::hours(24)) ++live;
    }
    return Ok();
  }));
  std::vector<expiry::CTEntry> ours;
  for (const expiry::CTEntry& e : entries)
    if (ctOurs(e.Names, w.CTDomain, zones)) ours.push_back(e);
  // An empty result is an error only when at least one live certificate should have shown up. An
  // instance holding none passes with nothing to report.
  if (ours.empty() && live > 0)
    return Fail(ctwatch::Source(Error::New(fmt::format(
        "no entry for this instance's zones while control holds {} logged, unexpired certs",
        live))));
  for (const expiry::CTEntry& e : expiry::UnknownCerts(
           ours, known, at - std::chrono::duration_cast<std::chrono::microseconds>(window))) {
    // With FromNotBefore set, LoggedAt holds the certificate's start date, so the message must not
    // call it a log time.
    std::string seen = e.FromNotBefore ? fmt::format("with not_before {} ({} gave no log time)",
                                                     FormatRFC3339(e.LoggedAt), expiry::kCTName)
                                       : fmt::format("was logged {}", FormatRFC3339(e.LoggedAt));
    env.alertAs(
        ctx, std::nullopt, "ct-unknown-cert", "",
        fmt::format("a cert control never ordered {} for {} (issuer {}, serial {}, {} id {}): a "
                    "mis-issuance or a leaked DNS credential",
                    seen, fmt::join(e.Names, ", "), e.Issuer, e.Serial, expiry::kCTName, e.ID));
  }
  return Ok();
}

void ctSourcePage(Env& env, const Context& ctx, Time at, const CTRead& last, const Error& source) {
  if (last.at == Time{} || at - last.at < ctwatch::kQuiet) return;
  {
    CTState& s = env.ctState();
    MutexLock l(s.mu);
    if (s.paged != Time{} && at - s.paged < ctwatch::kRepage) return;
    // Marked under the lock before the alert is sent, so a second caller arriving meanwhile sees
    // the page as already made.
    s.paged = at;
  }
  const int64_t hours_ago = std::chrono::duration_cast<ctwatch::hours>(at - last.at).count();
  env.alertAs(
      ctx, std::nullopt, "ct-source-unavailable", "",
      fmt::format("the CT source for {} is unreadable ({} {}, {} h ago): {}; certs logged "
                  "meanwhile are read when it returns",
                  env.expiry().CTDomain, last.real ? "last read" : "never read; first tried",
                  FormatRFC3339(last.at), hours_ago, source.text()));
}

}  // namespace korvel::jobs
