/*
 * Brings a migrated org in line with a read file of its v0 setup, or reports how far apart the two
 * are. runOrgStandup fills one Flags value and hands it to standup, which works in a fixed order:
 * the read file and the probe, then the profile's client, then the org's identity and
 * reservations. After that each mode leaves at its own point, and a plain run goes on to plan the
 * writes and send them in batches. Each stage that fails returns a Response at once, so one answer
 * is printed and decides the exit code.
 */
#include "cli/orgstandup.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <set>

#include "base/file.h"
#include "base/reservation_state.h"
#include "cli/answer.h"
#include "cli/batch.h"
#include "cli/profile.h"
#include "cli/standup_plan.h"
#include "cli/stepup_batches.h"
#include "cliprofile/carry.h"
#include "core/netpolicy/nat.h"
#include "core/netpolicy/reservations_render.h"
#include "v0read/diff.h"
#include "v0read/parity.h"
#include "v0read/read.h"

namespace korvel::cli {
namespace orgstandup {

// Goes into the answer of a run whose batches all finished; dry runs and runs with nothing to
// write don't carry it.
constexpr std::string_view kNext =
    "korvel org standup --verify (same flags); then mint the cutover codes (cutover_codes) at the "
    "window";

// Filled once by runOrgStandup and passed on as const. With all four mode switches (dryRun,
// verify, status, policyDiff) false, the command is the writing run.
struct Flags {
  std::string from, org, probeHost, probeV4, reachMap, profile, passkeyFile, ssoToken;
  bool dryRun = false, verify = false, status = false, policyDiff = false, afterWindow = false,
       compact = false;
  // Zero stands for no port given: checkProbe turns it down with everything else outside 1-65535,
  // and --after-window takes any other value as a probe that shouldn't be there.
  int64_t probePort = 0;
};

// An answer of this command: ok, or refused/error with the text, and a
// result object whose members the caller wrote in sorted key order.
Response answerOf(bool ok, std::string error, std::string code, std::string result) {
  Response r;
  r.ok = ok;
  r.error = std::move(error);
  r.code = std::move(code);
  // Empty text is not a JSON value, so an answer without a result leaves the member unset.
  if (!result.empty()) r.result = json::RawJson{std::move(result)};
  return r;
}

// A result object from members already in sorted key order.
class sortedObject {
 public:
  // The value must already be JSON, because Text writes it raw: a plain string needs json::Marshal
  // first, as kNext gets. A key added twice keeps its first value, since emplace doesn't
  // overwrite.
  sortedObject& Add(std::string_view key, std::string json) {
    members_.emplace(std::string(key), std::move(json));
    return *this;
  }
  // Members come out in key order whatever the order of the Add calls: standup adds plan before
  // dry_run and infra, yet the text reads dry_run, infra, passkey_prompts, plan.
  std::string Text() const {
    json::Writer w;
    w.BeginObject();
    for (const auto& [k, v] : members_) {
      w.Key(k);
      w.Raw(v);
    }
    w.EndObject();
    return w.str();
  }

 private:
  std::map<std::string, std::string> members_;  // sorted by key
};

// The org's reads: one plain call each, with the profile's org.
class Reader {
 public:
  // Keeps a reference to the client, which must outlive the reader; standup holds both as locals,
  // the client first.
  Reader(adminclient::Client& c, std::string org) : c_(c), org_(std::move(org)) {}

  // The answer's result as written, or the call's error, or "%s %s: %s".
  Result<std::string> Raw(std::string_view noun, std::string_view verb) {
    // The org goes in as raw JSON, so it is marshalled first to get its quotes and escapes.
    adminclient::Request req{.args = {{"org", json::RawJson{json::Marshal(org_)}}}};
    // There are two ways to fail: a call that gave no answer returns its own error here, while an
    // answer with ok false is reported below under its noun and verb.
    adminclient::Answer a = KORVEL_TRY(c_.Call(ctx_, noun, verb, req));
    if (!a.resp.ok) return Fail(fmt::format("{} {}: {}", noun, verb, a.resp.error));
    return json::Marshal(a.resp.result);
  }
  template <typename T>
  Status Into(std::string_view noun, std::string_view verb, T* out) {
    std::string text = KORVEL_TRY(Raw(noun, verb));
    return json::Unmarshal(text, out);
  }

 private:
  adminclient::Client& c_;
  std::string org_;
  Context ctx_ = Context::Background();
};

// The new org's infrastructure against the read's.
Result<v0read::InfraParity> infraParity(Reader& rd, const v0read::Read& read,
                                        const std::vector<core::ReservationView>& reservations,
                                        const std::map<std::string, json::RawJson>& settings) {
  v0read::InfraState s;
  // Reservations and settings come from the caller's earlier reads, so this comparison uses the
  // same listing as the rest of the command; the other five lists are fetched here, and the first
  // that fails ends the comparison.
  s.reservations = reservations;
  KORVEL_TRY(rd.Into("site", "list", &s.sites));
  KORVEL_TRY(rd.Into("nat", "list", &s.nat));
  KORVEL_TRY(rd.Into("edge", "list", &s.edge));
  KORVEL_TRY(rd.Into("egress", "list", &s.egress));
  KORVEL_TRY(rd.Into("edge", "placements", &s.placements));
  // An absent setting leaves both relay fields at their defaults. A value that isn't a JSON bool,
  // such as the string "true", sets hosted_relay_unread rather than passing for on or off.
  if (auto hr = settings.find("hosted_relay"); hr != settings.end()) {
    Result<boost::json::value> v = json::Parse(hr->second.text);
    if (v && v->is_bool()) {
      s.hosted_relay = v->as_bool();
    } else {
      s.hosted_relay_unread = true;
    }
  }
  return read.InfraParity(s);
}

// The rules as the after-window check reads them.
std::vector<v0read::ProbeRuleRow> probeRows(const std::vector<standupRule>& rules) {
  // Gives one row per rule, in the same order. A selector that doesn't parse, or has no groups
  // array, still yields a row, with to_groups empty; {"groups":["a",7]} yields just "a".
  std::vector<v0read::ProbeRuleRow> rows;
  for (const standupRule& r : rules) {
    v0read::ProbeRuleRow row{.id = r.id, .from_groups = r.from_groups, .to_groups = {}};
    Result<boost::json::value> sel = json::Parse(r.to_selector.text);
    if (sel && sel->is_object())
      if (const boost::json::value* g = sel->as_object().if_contains("groups"); g && g->is_array())
        for (const boost::json::value& e : g->as_array())
          if (e.is_string()) row.to_groups.emplace_back(e.as_string());
    rows.push_back(std::move(row));
  }
  return rows;
}

// --status: the reservations, claimed and open, and what the read still lacks.
Response status(const v0read::Read& read, const std::string& listed,
                const std::vector<core::ReservationView>& reservations) {
  // A device counts as reserved when the text of its v4 address equals that of a reservation, so
  // the match is by address and not by hostname.
  std::set<std::string> addrs;
  std::map<std::string, int> hosts;
  int64_t claimed = 0, open = 0;
  for (const core::ReservationView& r : reservations) {
    addrs.insert(r.v4_addr.String());
    // Counts reservations per hostname; a name used by two or three of them is listed once under
    // shared_hostnames.
    ++hosts[r.hostname];
    // A state this client doesn't know counts as open.
    (FindEnum<ReservationState>(r.state) == ReservationState::kClaimed ? claimed : open)++;
  }
  std::vector<std::string> without, shared;
  for (const v0read::Device& d : read.Migrating())
    if (!addrs.contains(d.v4)) without.push_back(d.v4 + " " + d.hostname);
  for (const auto& [h, n] : hosts)
    if (n > 1) shared.push_back(h);
  sortedObject res;
  res.Add("claimed", std::to_string(claimed))
      .Add("open", std::to_string(open))
      .Add("read_without_reservation", json::Marshal(without))
      .Add("reservations", listed)
      .Add("shared_hostnames", json::Marshal(shared));
  // This is a report, so missing reservations and shared hostnames leave ok true; a script has to
  // look at the lists themselves.
  return answerOf(true, "", "", res.Text());
}

// The probe's checks; a refusal or error ends the command.
std::optional<Response> checkProbe(const v0read::Read& read, const Flags& f, v0read::Probe* probe) {
  // Refusals carry the code "refused" and no result object. Missing or malformed probe flags go
  // through errorAnswer instead.
  auto refuse = [](std::string text) {
    return std::optional<Response>(answerOf(false, std::move(text), "refused", ""));
  };
  // Checked before the probe flags, so a read that can't be stood up says so even when no probe
  // was given.
  if (std::vector<std::string> stops = read.Stops(); !stops.empty())
    return refuse(fmt::format("the stand-up stops (MIGPLAN2 Step 0): {}", fmt::join(stops, "; ")));
  Result<IPAddr> addr = IPAddr::Parse(f.probeV4);
  if (f.probeHost.empty() || !addr || !addr->Is4() || f.probePort < 1 || f.probePort > 65535)
    return errorAnswer(
        "--probe-host, --probe-v4 (an IPv4 address) and --probe-port (1-65535) are required");
  const IPPrefix range = read.org.prefix.Masked();
  if (!range.Contains(*addr) || *addr == range.Addr() || !range.Contains(addr->Next()))
    return refuse(fmt::format("--probe-v4 {} isn't a device address in the read's range {}",
                              addr->String(), read.org.v4_prefix));
  if (std::string who = read.Taken(*addr); !who.empty())
    return refuse(fmt::format("--probe-v4 {} is {} in the read", addr->String(), who));
  // Both names are folded before comparing, so spellings that fold alike collide. A decommissioned
  // device doesn't block its old hostname.
  std::string folded = core::FoldHostname(f.probeHost);
  for (const v0read::Device& d : read.devices)
    if (d.status != "decommissioned" && core::FoldHostname(d.hostname) == folded)
      return refuse(fmt::format("--probe-host {} is a v0 device's hostname", f.probeHost));
  *probe = {.hostname = f.probeHost, .v4 = *addr, .port = static_cast<int>(f.probePort)};
  // No value means the probe passed and *probe has just been filled; on every refusal above it is
  // left as the caller made it.
  return std::nullopt;
}

// The writes, batch after batch, each under one step-up.
Response run(adminclient::Client& client, const cliprofile::Profile& p, const std::string& path,
             const Flags& f, const std::string& planJSON, size_t writes,
             const std::vector<std::vector<adminclient::BatchItem>>& batches, std::FILE* err) {
  adminclient::Prover prover = proverSource()(p, path, err);
  Result<std::string> token = readArg(f.ssoToken);
  if (!token) return errorAnswer(token.error().text());
  // Set before the first batch, since the client sends every batch below.
  client.SSOToken = windowSSO(p, path, *token);
  // Ends here with nothing written, because each batch needs the prover for its step-up.
  if (!prover)
    return errorAnswer(
        "the profile has no passkey to answer the prompts (korvel login on this "
        "computer)");
  // Progress lines go to err, which leaves the output stream to the JSON answer.
  std::fputs(fmt::format("This stand-up writes {} changes and asks your passkey {} times.\n",
                         writes, batches.size())
                 .c_str(),
             err);
  const Context ctx = Context::Background();
  // Collects results across all batches. The stopped lambda captures it by reference, so its
  // answer shows what had run up to that moment, next to the whole plan.
  std::vector<adminclient::BatchResult> ran;
  auto stopped = [&](std::string text) {
    sortedObject res;
    res.Add("plan", planJSON).Add("ran", json::Marshal(ran));
    return answerOf(false, std::move(text), "refused", res.Text());
  };
  const int n = static_cast<int>(batches.size());
  // Counts from 1 because the number is shown to the user; the index into batches is b - 1.
  for (int b = 1; b <= n; ++b) {
    const std::vector<adminclient::BatchItem>& items = batches[static_cast<size_t>(b - 1)];
    std::fputs((standupPasskeyLine(b, n) + "\n").c_str(), err);
    SentBatch sent = sendBatch(ctx, client, items, prover, PendingSingle::kRefused);
    std::vector<adminclient::BatchResult>& got = sent.results;
    // A batch can fail partway and still bring results, so these are added to ran before stopping;
    // otherwise the answer would hide changes already made.
    if (sent.error) {
      ran.insert(ran.end(), got.begin(), got.end());
      return stopped(fmt::format("batch {}: {}: what ran before stays; run again to finish", b,
                                 sent.error->text()));
    }
    ran.insert(ran.end(), got.begin(), got.end());
    // The batch's results are in ran by now, so the item that failed is listed too. The first one
    // not done stops the run and later batches are not sent; its text is the response's error, or
    // the bare status when there is no response.
    for (const adminclient::BatchResult& r : got)
      if (r.status != adminclient::kBatchDone)
        return stopped(fmt::format(
            "batch {} stopped at {}: {}: what ran before stays; fix it and run again to finish", b,
            r.verb, r.response ? r.response->error : r.status));
  }
  sortedObject res;
  res.Add("next", json::Marshal(std::string(kNext)))
      .Add("passkey_prompts", std::to_string(batches.size()))
      .Add("plan", planJSON)
      .Add("ran", json::Marshal(ran));
  return answerOf(true, "", "", res.Text());
}

// Everything after the flags; the answer to print.
Response standup(const Flags& f, const std::string& path, std::FILE* err) {
  // The read file and the probe.
  Result<std::string> content = ReadFile(f.from);
  if (!content) return errorAnswer(content.error().text());
  Result<v0read::Read> parsed = v0read::Parse(*content);
  // A file that can't be opened is an error, while one that opens but doesn't parse as a read is a
  // refusal.
  if (!parsed) return answerOf(false, parsed.error().text(), "refused", "");
  const v0read::Read& read = *parsed;
  v0read::Probe probe;
  // With --after-window the probe stays default-made, as no probe is expected any more. This
  // branch and --status both skip checkProbe, and with it the read's Stops.
  if (f.afterWindow) {
    if (!f.probeHost.empty() || !f.probeV4.empty() || f.probePort != 0)
      return errorAnswer("--after-window takes no probe: it checks the probe is gone");
  } else if (!f.status) {
    if (std::optional<Response> no = checkProbe(read, f, &probe)) return *no;
  }
  // Written before the profile is loaded, so the map is on disk even if a later step refuses, and
  // it can be asked for in any mode.
  if (!f.reachMap.empty()) {
    Result<v0read::ReachMap> reach = read.Reach();
    if (!reach) return answerOf(false, reach.error().text(), "refused", "");
    if (Status st =
            WriteFileDurable(f.reachMap, json::Indent(json::Marshal(*reach), "  ") + "\n", 0644);
        !st)
      return errorAnswer(st.error().text());
  }

  // The profile's client; from here every way out keeps its counter and
  // session.
  Result<cliprofile::Profile> loaded = cliprofile::Load(path);
  if (!loaded) return errorAnswer(loaded.error().text());
  cliprofile::Profile& p = *loaded;
  // Declared ahead of the client it is passed to, so it is destroyed after it.
  fileStream warn(err);
  Result<adminclient::Client> made = cliprofile::CarryingClient(p, path, &warn);
  if (!made) return errorAnswer(made.error().text());
  adminclient::Client& client = *made;
  // Must stay below loaded and made: locals are destroyed in reverse order, so Keep still finds
  // the profile and client alive. Its status is dropped, so a failed Keep doesn't change the
  // answer.
  struct Keeper {
    cliprofile::Profile& p;
    const std::string& path;
    adminclient::Client& c;
    ~Keeper() { (void)p.Keep(path, c); }
  } keeper{p, path, client};
  Reader rd(client, p.Org);

  standupState state;
  if (Status st = rd.Into("org", "show", &state.Org); !st) return errorAnswer(st.error().text());
  // The reads use the profile's org whatever --org says, so a mismatch has to stop here, before
  // anything is planned or written to an org the user didn't name. Either the id or the handle
  // will do.
  if (f.org != state.Org.id && f.org != state.Org.handle)
    return answerOf(false,
                    fmt::format("--org {} isn't the profile's org ({}, {}): a stand-up runs in the "
                                "profile's org only",
                                f.org, state.Org.handle, state.Org.id),
                    "refused", "");
  std::map<std::string, json::RawJson> settings;
  if (Status st = rd.Into("org", "settings", &settings); !st) return errorAnswer(st.error().text());
  {
    // The value has to be the JSON string "v0". An absent setting gives empty text, which is no
    // JSON string, and is refused like any other value.
    auto m = settings.find("migrated_from");
    std::string text = m == settings.end() ? "" : json::Marshal(m->second);
    Result<boost::json::value> v = json::Parse(text);
    if (!v || !v->is_string() || v->as_string() != "v0")
      return answerOf(false,
                      fmt::format("{} isn't a migrated org (migrated_from is {}): stand up a "
                                  "MIGORG org (migrated-org-create) with the read's range",
                                  state.Org.handle, text),
                      "refused", "");
  }
  // Fetched as text and parsed separately: --status passes the listing through as received, while
  // the plan and the comparisons use the parsed form.
  Result<std::string> listed = rd.Raw("reservation", "list");
  if (!listed) return errorAnswer(listed.error().text());
  if (Status st = json::Unmarshal(*listed, &state.Reservations); !st)
    return errorAnswer(st.error().text());
  if (f.status) return status(read, *listed, state.Reservations);

  // The policy diff, with its infrastructure parity.
  auto policyDiff = [&]() -> Result<v0read::PolicyDiff> {
    // Shared by --policy-diff and --verify. A diff that comes back without an error has infra set,
    // and both callers rely on that when they dereference it.
    core::ReservationRenderSet renders;
    KORVEL_TRY(rd.Into("reservation", "render", &renders));
    v0read::PolicyDiff diff = KORVEL_TRY(read.Diff(renders, probe));
    // The rules are read here because --policy-diff returns before state.Rules is filled further
    // down.
    if (f.afterWindow) {
      std::vector<standupRule> rules;
      KORVEL_TRY(rd.Into("rule", "list", &rules));
      diff.AfterWindow(probeRows(rules));
    }
    diff.infra = KORVEL_TRY(infraParity(rd, read, state.Reservations, settings));
    return diff;
  };
  if (f.policyDiff) {
    Result<v0read::PolicyDiff> diff = policyDiff();
    if (!diff) return errorAnswer(diff.error().text());
    // Both halves must be clean. The full diff is in the answer either way, so a refusal still
    // shows each difference behind the two counts.
    bool clean = diff->clean && diff->infra->clean;
    std::string error =
        clean ? ""
              : fmt::format(
                    "{} unexpected differences (the probe rule is the one expected) and "
                    "{} infrastructure differences: fix the mapping and run again, or "
                    "have the instance operator accept each difference in writing",
                    diff->unexpected, diff->infra->differences.size());
    return answerOf(clean, error, clean ? "" : "refused", json::Marshal(*diff));
  }

  // The plan and its batches.
  if (Status st = rd.Into("group", "list", &state.Groups); !st)
    return errorAnswer(st.error().text());
  if (Status st = rd.Into("profile", "list", &state.Profiles); !st)
    return errorAnswer(st.error().text());
  if (Status st = rd.Into("rule", "list", &state.Rules); !st) return errorAnswer(st.error().text());
  // Groups, profiles and rules have to be loaded by now, as the plan is made from the org's
  // present state. That is also what lets a stopped run be started again: it reads the state and
  // plans afresh.
  standupPlan plan = planStandup(read, state, probe);
  std::vector<adminclient::BatchItem> items;
  // All writes are converted before the first is sent, so one that can't become a batch item ends
  // the command with the org unchanged.
  for (const Words& w : plan.Writes) {
    Result<adminclient::BatchItem> it = batchItem(w);
    if (!it) return errorAnswer(fmt::format("the plan: {}", it.error().text()));
    items.push_back(std::move(*it));
  }
  const size_t writes = items.size();
  // Each batch takes one step-up, so the number of batches is the number of passkey prompts
  // announced.
  std::vector<std::vector<adminclient::BatchItem>> batches = cutBatches(items, kStandupBatch);
  const std::string planJSON = json::Marshal(plan);
  // The common part of the answers for --verify, conflicts and dry runs; each adds its own members
  // to it.
  sortedObject res;
  res.Add("passkey_prompts", std::to_string(batches.size())).Add("plan", planJSON);

  if (f.verify) {
    Result<v0read::PolicyDiff> diff = policyDiff();
    if (!diff) return errorAnswer(diff.error().text());
    res.Add("policy_diff", json::Marshal(*diff));
    // All four must hold. With no writes left, one conflict and clean diffs, the answer is refused
    // with "0 writes left, 1 conflicts" and two zero counts.
    bool pass = writes == 0 && plan.conflicts.empty() && diff->clean && diff->infra->clean;
    std::string error = pass ? ""
                             : fmt::format(
                                   "not stood up: {} writes left, {} conflicts, {} unexpected "
                                   "differences, {} infrastructure differences",
                                   writes, plan.conflicts.size(), diff->unexpected,
                                   diff->infra->differences.size());
    return answerOf(pass, error, pass ? "" : "refused", res.Text());
  }
  // Stands before the dry-run branch, so a dry run with conflicts is refused as well, with the
  // plan in its result.
  if (!plan.conflicts.empty())
    return answerOf(false, "conflicts (nothing written): fix each, then run again", "refused",
                    res.Text());
  // A plain run with nothing to write also ends here, without a prompt and with dry_run false.
  // Infrastructure differences are shown but leave ok true; --verify is the mode that fails on
  // them.
  if (f.dryRun || writes == 0) {
    Result<v0read::InfraParity> infra = infraParity(rd, read, state.Reservations, settings);
    if (!infra) return errorAnswer(infra.error().text());
    res.Add("dry_run", f.dryRun ? "true" : "false").Add("infra", json::Marshal(*infra));
    return answerOf(true, "", "", res.Text());
  }
  // Reached with no conflicts and at least one write.
  return run(client, p, path, f, planJSON, writes, batches, err);
}

}  // namespace orgstandup

int runOrgStandup(const Words& args, std::FILE* out, std::FILE* err) {
  orgstandup::Flags f;
  // The environment is read before the flags are registered on the same fields, so a flag on the
  // command line wins.
  f.profile = env("KORVEL_PROFILE");
  f.passkeyFile = env("KORVEL_PASSKEY_FILE");
  f.ssoToken = env("KORVEL_SSO_TOKEN");
  auto fs = newFlagSet("korvel org standup", err);
  fs->String("from", &f.from, "the client's korvel-v0-read/1 or /2 file");
  fs->String("org", &f.org, "the MIGORG org (handle or id): the profile's");
  fs->Bool("dry-run", &f.dryRun, "print the plan and its passkey prompts, change nothing");
  fs->Bool("verify", &f.verify,
           "the stand-up's PASS: nothing left to write, no conflict, POLICYDIFF clean");
  fs->Bool("status", &f.status, "the reservations: claimed and open");
  fs->Bool("policy-diff", &f.policyDiff,
           "each device's v0 firewall against Korvel's render of its reservation, by IP");
  fs->String("probe-host", &f.probeHost, "the cutover probe's hostname (its reservation's key)");
  fs->String("probe-v4", &f.probeV4,
             "the probe's address, inside the org's range and no v0 device's");
  fs->Int("probe-port", &f.probePort, "the TCP port the probe listens on (with ICMP: its rule)");
  fs->Bool("after-window", &f.afterWindow,
           "with --policy-diff, after the window: the probe's reservation and rules must be gone");
  fs->String("reach-map", &f.reachMap, "write korvel-reach-map/1 here (for cutover.ps1 -ReachMap)");
  fs->Bool("json", &f.compact, "compact JSON output");
  fs->String("profile", &f.profile, "a network profile (korvel profile init + login)");
  // Accepted and without effect: the profile's platform passkey answers.
  fs->String("passkey-file", &f.passkeyFile,
             "TEST ONLY: a software passkey file that answers the step-ups");
  fs->String("sso-token", &f.ssoToken,
             "a fresh access token from your organization for the step-ups, or @file");
  // A flag error exits with 1 and prints no JSON answer, unlike the usage checks below.
  if (!fs->Parse(args)) return 1;
  // Without a profile from flag or environment, profileOr picks one with the --org value as a
  // hint; an empty path is turned down below.
  std::string path = f.profile.empty() ? profileOr("", NamedOrg(f.org), err) : f.profile;
  Response r;
  // Each switch adds 0 or 1, so --dry-run with --status makes 2 and is turned down, while 0 is the
  // writing run. --after-window isn't counted, since it only modifies --policy-diff.
  int modes = int(f.dryRun) + int(f.verify) + int(f.status) + int(f.policyDiff);
  if (modes > 1 || !fs->Args().empty()) {
    r = errorAnswer(
        "one of --dry-run, --verify, --status, --policy-diff at most, and no other "
        "words");
  } else if (f.afterWindow && !f.policyDiff) {
    r = errorAnswer("--after-window goes with --policy-diff");
  } else if (f.from.empty() || f.org.empty() || path.empty()) {
    r = errorAnswer(
        "korvel org standup needs --from, --org and a profile (--profile / KORVEL_PROFILE)");
  } else {
    r = orgstandup::standup(f, path, err);
  }
  // Usage errors and results share this path, so a caller gets the same answer form for both and
  // the exit code follows from it.
  printAnswer(out, r, f.compact);
  return exitFor(r);
}

}  // namespace korvel::cli
