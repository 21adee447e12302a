/*
 * Compares what a home org's rows say about people's device keys with what the home's signed
 * answers say, to tell whether the signed path can replace the rows. HomeAuditAs wraps homeAudit,
 * which makes one auditRun and takes it through collecting targets, asking, comparing settings,
 * checking homes that gave no answer, and recording. The order matters: asking fills the run's
 * policies and asked homes, which the later steps read. Findings gather in one HomeAuditReport,
 * and only a clean one marks the build in the instance row.
 */
#include "core/home/homeaudit.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/admin_device_verdict.h"
#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/org_status.h"
#include "base/tech_device_state.h"
#include "core/identity/homeof.h"
#include "core/org/homenotice.h"
#include "core/org/orgdelete_records.h"
#include "core/org/orgs.h"
#include "core/org/settings.h"
#include "core/people/session_length.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "settings/registry.h"
#include "store/conn.h"
#include "store/db/core.h"
#include "store/db/homeapproval.h"
#include "store/db/homeaudit.h"
#include "store/db/instance.h"
#include "store/db/orgs.h"
#include "store/db/tech.h"
#include "store/store.h"

namespace korvel::core {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// The reason on pairs that are left unasked; they are listed but don't keep the audit from being
// clean.
constexpr std::string_view kNotAskedYet =
    "not asked yet: the home's signer has no record of answering this org about the device, so it "
    "answers only the device's own request (its first one under signed)";

// One person whom org takes from home. The ids stay plain text because they come from rows and may
// not have an id's form.
struct homeAuditTarget {
  std::string org, home, user;
  bool elsewhere = false;  // the home isn't held on this controller
};

// The audit entry's detail: the report's lists shrink to their lengths here, so the entry holds no
// keys or people.
struct auditDetail {
  std::string build;
  bool clean = false;
  bool recorded = false;
  int64_t pairs = 0;
  int64_t agree = 0;
  int64_t differences = 0;
  int64_t not_asked = 0;
  int64_t unaskable = 0;
  int64_t signed_only = 0;
};
// Boost.Describe sees only the members named here, so a new field must be added to this list as
// well.
BOOST_DESCRIBE_STRUCT(auditDetail, (),
                      (build, clean, recorded, pairs, agree, differences, not_asked, unaskable,
                       signed_only))

struct auditRefusedDetail {
  std::string build;
  std::string error;
};
BOOST_DESCRIBE_STRUCT(auditRefusedDetail, (), (build, error))

auditDetail detailOf(const HomeAuditReport& r) {
  // The casts are required: brace initialisation refuses to narrow a size_t to int64_t. The value
  // of recorded is copied as it is now, so record sets it before calling this.
  return {.build = r.build,
          .clean = r.clean,
          .recorded = r.recorded,
          .pairs = r.pairs,
          .agree = r.agree,
          .differences = static_cast<int64_t>(r.differences.size()),
          .not_asked = static_cast<int64_t>(r.not_asked.size()),
          .unaskable = static_cast<int64_t>(r.unaskable.size()),
          .signed_only = static_cast<int64_t>(r.signed_only.size())};
}

// The standing words compared: revoked, approved, or none for every other.
std::string standingOf(std::string_view w) {
  // Rows and signed answers may use different words for one standing. Rows saying "retired" and an
  // answer of "revoked" both become "revoked" and agree.
  if (w == "blocked" || w == "retired" || w == "revoked") return "revoked";
  if (w == "approved") return "approved";
  return "none";
}

// One run's state: what was asked and which signed policies came back.
struct auditRun {
  // Holds references only, so the report, context and homes passed in must outlive the run.
  Core& c;
  const ports::SignedHomes& homes;  // the signed path the audit asks
  const Context& ctx;
  HomeAuditReport& r;
  // Filled by ask; homeAudit later checks whether a home can be asked only if it isn't in here.
  std::set<std::string> asked;  // homes that gave a verified answer
  // Keyed by (org, home). A later answer for the same pair replaces the earlier one, so
  // homeAuditBind sees the last policy received.
  std::map<std::pair<std::string, std::string>, protocol::HomeApprovalPolicy> policies;

  // Gathers candidates from the instance and from each listed org, drops duplicates, keeps those
  // whose org is held here, and marks those whose home isn't.
  Result<std::vector<homeAuditTarget>> homeAuditTargets() {
    std::vector<db::HomeAuditTargetRow> rows;
    KORVEL_TRY(c.DB->InInstanceRead(ctx, [&](store::Tx& tx) -> Status {
      rows = KORVEL_TRY(db::HomeAuditRoleTargets(ctx, tx));
      return Ok();
    }));
    for (const OrgInfo& org : KORVEL_TRY(ListOrgs(c, ctx))) {
      KORVEL_TRY(c.DB->Snapshot(ctx, org.id, [&](store::Tx& tx) -> Status {
        std::vector<db::HomeAuditTargetRow> more =
            KORVEL_TRY(db::HomeAuditOrgTargets(ctx, tx, org.id));
        rows.insert(rows.end(), more.begin(), more.end());
        return Ok();
      }));
    }
    std::set<std::tuple<std::string, std::string, std::string>> seen;
    std::vector<homeAuditTarget> collected;
    for (db::HomeAuditTargetRow& row : rows) {
      // An org that is its own home has nothing to compare with.
      if (row.org_id.empty() || row.home_org.empty() || row.org_id.Text() == row.home_org) continue;
      ++r.sources[row.source];  // every row counts, before duplicates go
      // The set takes copies, so the row's texts are still whole when they are moved below.
      if (!seen.emplace(row.org_id, row.home_org, row.user_id).second) continue;
      collected.push_back({.org = row.org_id.Text(),
                           .home = std::move(row.home_org),
                           .user = std::move(row.user_id)});
    }
    std::map<std::string, bool> here;  // each id looked up once
    auto held = [&](const std::string& id) -> Result<bool> {
      if (auto it = here.find(id); it != here.end()) return it->second;
      // A text not of an org's form names no org held here.
      std::optional<OrgID> o = OrgID::Parse(id);
      // A text that doesn't parse gives false without a lookup. A failed lookup returns before
      // anything is stored, so an error is never remembered as "not held".
      bool h = o && KORVEL_TRY(orgHere(c, ctx, *o));
      here[id] = h;
      return h;
    };
    std::vector<homeAuditTarget> out;
    for (homeAuditTarget& t : collected) {
      // An unknown asking org drops the target, while an unknown home only sends it to
      // homeAuditElsewhere.
      if (!KORVEL_TRY(held(t.org))) continue;
      t.elsewhere = !KORVEL_TRY(held(t.home));
      out.push_back(std::move(t));
    }
    // Gives the report an order that doesn't depend on the queries, by home, then org, then
    // person.
    std::ranges::sort(out, [](const homeAuditTarget& a, const homeAuditTarget& b) {
      return std::tie(a.home, a.org, a.user) < std::tie(b.home, b.org, b.user);
    });
    return out;
  }

  // The home's word for a tech key: the home org's state, a block, a
  // retirement, then the person's row.
  Result<std::string> homeAuditTechWord(const homeAuditTarget& t, const std::string& kid) {
    // The first match wins. A key that is both blocked and retired gives "blocked", and the
    // person's row is read only if neither applies.
    std::string word = "none";
    KORVEL_TRY(c.DB->Snapshot(ctx, t.home, [&](store::Tx& tx) -> Status {
      db::Org home = KORVEL_TRY(db::GetOrg(ctx, tx, NamedOrg(t.home)));
      // Leaves the word at "none": in a home that isn't active, not even a block is looked at.
      if (home.status != OrgStatus::kActive) return Ok();
      Result<db::TechDeviceBlock> block =
          db::GetTechDeviceBlock(ctx, tx, {.org_id = tx.Org(), .kid = kid});
      if (block) {
        word = "blocked";
        return Ok();
      }
      // Only a missing row lets the search go on. Any other error ends the audit, as it would
      // otherwise pass for "not blocked".
      if (!Is(block.error(), store::kErrNoRows)) return Fail(block.error());
      if (KORVEL_TRY(db::IsRetiredKey(ctx, tx, {.org_id = tx.Org(), .kid = NamedKey(kid)}))) {
        word = "retired";
        return Ok();
      }
      // The target's home, key and person are rows' texts.
      Result<db::TechDevice> dev =
          db::GetTechDevice(ctx, tx,
                            {.org_id = KORVEL_TRY(ids::Known<OrgID>("org id", t.home)),
                             .kid = KORVEL_TRY(ids::Known<KeyID>("key id", kid)),
                             .user_id = KORVEL_TRY(ids::Known<PersonID>("person id", t.user))});
      if (dev) {
        word = Text(dev->status);
        return Ok();
      }
      if (!Is(dev.error(), store::kErrNoRows)) return Fail(dev.error());
      return Ok();
    }));
    return word;
  }

  // The home's word for an admin key; an unreadable row counts as none.
  std::string adminWord(const homeAuditTarget& t, const std::string& kid) {
    // Stays kNone for a key that belongs to another person, so that key's standing isn't credited
    // to the target's user.
    AdminDeviceVerdict word = AdminDeviceVerdict::kNone;
    Status st = c.DB->Snapshot(ctx, t.home, [&](store::Tx& tx) -> Status {
      db::AdminDevice d =
          KORVEL_TRY(db::GetAdminDevice(ctx, tx,
                                        {.org_id = KORVEL_TRY(ids::Known<OrgID>("org id", t.home)),
                                         .kid = KORVEL_TRY(ids::Known<KeyID>("key id", kid))}));
      if (d.user_id == t.user) word = VerdictOf(d.status);
      return Ok();
    });
    // Unlike the tech word, a failed read here doesn't end the audit. The reset matters if the
    // snapshot fails after the lambda has set the word.
    if (!st) word = AdminDeviceVerdict::kNone;
    // Only a row read there is pending: the home and kid are then of form.
    std::optional<OrgID> home = OrgID::Parse(t.home);
    std::optional<KeyID> key = KeyID::Parse(kid);
    if (home && key) word = expiredIfStale(c, ctx, *home, *key, word);
    return Text(word);
  }

  // The person's pairs for a home held here, admin keys first, each kind's
  // keys ascending, with the home rows' word.
  Result<std::vector<HomeAuditPair>> homeAuditDevices(const homeAuditTarget& t) {
    // Keys are collected from the home and from the asking org, so one known to just one of them
    // still becomes a pair. The sets remove duplicates and give the ascending order.
    std::set<std::string> admin, tech;
    for (const std::string& scope : {t.home, t.org}) {
      KORVEL_TRY(c.DB->Snapshot(ctx, scope, [&](store::Tx& tx) -> Status {
        for (const db::HomeAuditKeyRow& k :
             KORVEL_TRY(db::HomeAuditKeys(ctx, tx, {.org_id = tx.Org(), .user_id = t.user})))
          (k.kind == HomeAskKind::kAdmin ? admin : tech).insert(k.kid);
        return Ok();
      }));
    }
    std::vector<HomeAuditPair> out;
    auto pair = [&](const std::string& kid, std::string kind, std::string word) {
      out.push_back({.org = t.org,
                     .home = t.home,
                     .user = t.user,
                     .kid = kid,
                     .kind = std::move(kind),
                     .db = std::move(word)});
    };
    for (const std::string& kid : admin) pair(kid, "admin", adminWord(t, kid));
    for (const std::string& kid : tech) pair(kid, "tech", KORVEL_TRY(homeAuditTechWord(t, kid)));
    return out;
  }

  // Whether the home's signer has answered this org about the pair before.
  Result<bool> homeAuditKnown(const HomeAuditPair& p) {
    bool known = false;
    KORVEL_TRY(c.DB->Snapshot(ctx, p.home, [&](store::Tx& tx) -> Status {
      // Looked up in the home's scope with the asking org as aud, so an answer the home gave to
      // another org about the same key doesn't count.
      Result<db::HomeApprovalsIssued> got = db::GetHomeApprovalIssued(
          ctx, tx,
          {.org_id = tx.Org(), .kid = p.kid, .user_id = p.user, .aud = p.org, .kind = p.kind});
      if (!got && Is(got.error(), store::kErrNoRows)) return Ok();
      // No row was handled above, so what fails here is a real store error and is passed on.
      KORVEL_TRY(std::move(got));
      known = true;
      return Ok();
    }));
    return known;
  }

  // Asks the home afresh; fills Signed (and Reason on no answer). True on
  // a verified answer.
  bool ask(HomeAuditPair& p) {
    // The pair's texts are rows' (the kind the rows' check holds to "admin"
    // or "tech"); an id not of its form is none, a question the home
    // can't be asked.
    Result<HomeAskKind> kind = ParseHomeAskKind(p.kind);
    // An unreadable kind is turned into a failed answer, so it takes the same path as a home that
    // didn't answer.
    Result<HomeAnswer> ans =
        !kind ? Result<HomeAnswer>(Fail(kind.error()))
              : homes.HomeApproval(ctx, HomeAsk{.Org = OrgID::Parse(p.org),
                                                .Home = OrgID::Parse(p.home),
                                                .Kid = KeyID::Parse(p.kid),
                                                .UserID = PersonID::Parse(p.user),
                                                .Kind = *kind,
                                                .Fresh = true});
    // The failure goes into the pair instead of ending the audit; the caller decides which list
    // the pair joins.
    if (!ans) {
      p.signed_ = "none";
      p.reason = "no verified answer: " + ans.error().text();
      return false;
    }
    asked.insert(p.home);
    // An answer without a policy leaves an earlier one for this (org, home) in place.
    if (ans->Policy) policies[{p.org, p.home}] = *ans->Policy;
    p.signed_ = Text(ans->Status);
    return true;
  }

  // Each pair counted here ends in exactly one place, so after a full run pairs equals agree plus
  // the sizes of differences and not_asked. With 5 pairs, 1 never asked and 1 unanswered, at most
  // 3 agree.
  Status homeHere(const homeAuditTarget& t) {
    for (HomeAuditPair& p : KORVEL_TRY(homeAuditDevices(t))) {
      ++r.pairs;
      if (!KORVEL_TRY(homeAuditKnown(p))) {
        p.reason = std::string(kNotAskedYet);
        r.not_asked.push_back(std::move(p));
        continue;
      }
      // No verified answer counts as a difference, and so keeps the audit from being clean.
      if (!ask(p)) {
        r.differences.push_back(std::move(p));
        continue;
      }
      // Compared as standings, while the pair keeps the original words for the report.
      std::string rows = standingOf(p.db), signed_word = standingOf(p.signed_);
      if (rows == signed_word) {
        ++r.agree;
        continue;
      }
      p.reason =
          fmt::format("the standing differs: the home's rows say {}, its signed answer says {}",
                      rows, signed_word);
      r.differences.push_back(std::move(p));
    }
    return Ok();
  }

  // With no rows of the home to compare against, the signed word is just listed, and these pairs
  // aren't added to the pairs count.
  Status homeAuditElsewhere(const homeAuditTarget& t) {
    std::vector<db::HomeAuditKeyRow> keys;
    KORVEL_TRY(c.DB->Snapshot(ctx, t.org, [&](store::Tx& tx) -> Status {
      keys =
          KORVEL_TRY(db::HomeAuditElsewhereKeys(ctx, tx, {.org_id = tx.Org(), .user_id = t.user}));
      return Ok();
    }));
    for (const db::HomeAuditKeyRow& k : keys) {
      HomeAuditPair p{.org = t.org,
                      .home = t.home,
                      .user = t.user,
                      .kid = k.kid,
                      .kind = Text(k.kind),
                      .db = "signed only"};
      // The result is ignored on purpose: on failure the pair already says "none" with its reason.
      // A home that never answers is looked at again at the end of homeAudit.
      ask(p);
      r.signed_only.push_back(std::move(p));
    }
    return Ok();
  }

  // What the signed (or, without one, the tightest) policy binds for the
  // (org, home) against the home's own settings.
  Result<HomeAuditBind> homeAuditBind(const homeAuditTarget& t) {
    // Must run after the asking is done, because a policy that hasn't arrived yet would be
    // reported as "tightest".
    HomeAuditBind b{.org = t.org, .home = t.home};
    auto it = policies.find({t.org, t.home});
    bool signed_policy = it != policies.end();
    b.policy = signed_policy ? "signed" : "tightest";
    SettingsMap bound = policySettings(
        signed_policy ? std::optional<protocol::HomeApprovalPolicy>(it->second) : std::nullopt);
    SettingsMap own;
    KORVEL_TRY(c.DB->Snapshot(ctx, t.home, [&](store::Tx& tx) -> Status {
      own = KORVEL_TRY(Settings(ctx, tx));
      return Ok();
    }));
    for (const auto& [name, raw] : bound) {  // ascending by name
      const settings::Setting& row = settings::Lookup(name).first;
      // Both sides are rendered by the same Show, so they compare as displayed text and not as raw
      // stored values.
      std::string sv = row.Show(raw, true);
      auto have = own.find(name);
      std::string hv =
          row.Show(have != own.end() ? std::string_view(have->second) : "", have != own.end());
      // Kept even when both sides agree, so the report shows everything the policy binds.
      b.settings[name] = sv;
      if (sv == hv) continue;
      std::string text = fmt::format("{}: rows {}, signed {}", name, hv, sv);
      b.differs.push_back(text);
      // A signed value that stands later in row.Values than the home's own counts as looser. If
      // Values were a, b, c, own b against signed c would be looser, but own b against signed a
      // would only differ. Text that isn't in Values can't be ranked and stays in differs alone.
      auto hi = std::ranges::find(row.Values, hv), si = std::ranges::find(row.Values, sv);
      if (signed_policy && hi != row.Values.end() && si != row.Values.end() && hi < si)
        b.looser.push_back(std::move(text));
    }
    return b;
  }

  // Writes the outcome. A dry run writes nothing, a run that isn't clean gets just its audit
  // entry, and a clean one also marks the build.
  Status record(std::string_view actor) {
    if (store::IsDryRun(ctx)) return Ok();
    if (!r.clean) return instanceAudit(c, ctx, actor, "home-approval.audit", r.build, detailOf(r));
    // The mark and its audit entry share one transaction, so neither is kept without the other.
    Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
      int64_t n = KORVEL_TRY(db::SetHomeAuditClean(ctx, tx, r.build));
      if (n != 1) return Fail(Error::New("no instance row"));
      // Set before detailOf, so that the entry written next says recorded; undone below if the
      // transaction fails.
      r.recorded = true;
      return writeInstanceAudit(ctx, tx, actor, "home-approval.audit", r.build, detailOf(r));
    });
    if (!st) {
      r.recorded = false;
      return st;
    }
    LogRecord("INFO",
              "core: the home-approval audit ran clean; home_approval_source signed may be set on "
              "this build",
              {{"build", r.build},
               {"pairs", std::to_string(r.pairs)},
               {"not_asked", std::to_string(r.not_asked.size())}});
    return Ok();
  }
};

// Any store error ends the run without a report. A home that won't answer doesn't; it shows up in
// the report instead.
Result<HomeAuditReport> homeAudit(Core& c, const Context& ctx, std::string_view build,
                                  std::string_view actor) {
  const ports::SignedHomes* signed_homes = c.Home->Signed();
  if (!signed_homes)
    return Fail(Refusef(
        "the signed home approval isn't available here (no federation): nothing can be audited"));
  HomeAuditReport r{.build = std::string(build)};
  auditRun run{.c = c, .homes = *signed_homes, .ctx = ctx, .r = r};
  std::vector<homeAuditTarget> targets = KORVEL_TRY(run.homeAuditTargets());
  std::vector<std::string> homes;
  std::set<std::string> seen_homes;
  // This pass must finish before the binds, since a later person of the same org and home may be
  // the one whose answer brings the policy.
  for (const homeAuditTarget& t : targets) {
    if (seen_homes.insert(t.home).second) homes.push_back(t.home);
    KORVEL_TRY(t.elsewhere ? run.homeAuditElsewhere(t) : run.homeHere(t));
  }
  // Targets are per person but a bind is per (org, home): three people of one org with one home
  // give one bind.
  std::set<std::pair<std::string, std::string>> bound;  // homeAuditBindOnce
  for (const homeAuditTarget& t : targets) {
    if (t.elsewhere || !bound.emplace(t.org, t.home).second) continue;
    r.binds.push_back(KORVEL_TRY(run.homeAuditBind(t)));
  }
  for (const std::string& home : homes) {
    // A verified answer already proves the home can be asked. This leaves homes whose pairs were
    // unasked, unanswered or absent.
    if (run.asked.contains(home)) continue;
    // A stored home id not of its form is a fault in the row, named as such.
    Result<OrgID> id = ids::Known<OrgID>("home org id", home);
    Status st = id ? c.Home->HomeAskable(ctx, *id) : Status(Fail(id.error()));
    if (!st && Is(st.error(), kErrNotBuilt)) {
      r.unaskable.push_back(home + ": no check of the home available here");
    } else if (!st) {
      r.unaskable.push_back(home + ": " + st.error().text());
    }
  }
  // Unasked pairs, signed-only pairs and settings that merely differ don't count against a clean
  // run; differences, unaskable homes and looser settings do.
  r.clean = r.differences.empty() && r.unaskable.empty() &&
            std::ranges::none_of(r.binds, [](const HomeAuditBind& b) { return !b.looser.empty(); });
  // If the result can't be written, the caller gets that error and no report.
  KORVEL_TRY(run.record(actor));
  return r;
}

}  // namespace

Result<HomeAuditReport> HomeAuditAs(Core& c, const Context& ctx, std::string_view build,
                                    std::string_view actor) {
  // Starts out as the refusal for an empty build and is replaced only when a build is named, so
  // both kinds of failure go through the handling below.
  Result<HomeAuditReport> r = Fail(
      Refusef("this control doesn't know its build: the audit records the build it ran clean on"));
  if (!build.empty()) r = homeAudit(c, ctx, build, actor);
  if (!r) {
    // A dry run returns its failure without writing an audit entry for it.
    if (store::IsDryRun(ctx)) return r;
    Status line =
        instanceAudit(c, ctx, actor, "home-approval.audit.refused", build,
                      auditRefusedDetail{.build = std::string(build), .error = r.error().text()});
    // Joined, so that a failing audit entry doesn't hide why the audit itself failed.
    if (!line) return Fail(Error::Join({r.error(), line.error()}));
    return r;
  }
  // Reached by a successful dry run as well, which then reports recorded as false.
  reportHomeAudit(c, ctx, *r);
  return r;
}

Result<HomeAuditReport> HomeAudit(Core& c, const Context& ctx, std::string_view build) {
  return HomeAuditAs(c, ctx, build, "operator:local");
}

// Sends the same four fields to the log and to the integrations, with the booleans as text.
void reportHomeAudit(Core& c, const Context& ctx, const HomeAuditReport& r) {
  std::string summary = json::Marshal(Summary(r));
  std::string clean = r.clean ? "true" : "false", recorded = r.recorded ? "true" : "false";
  LogRecord("INFO", "core: the home-approval audit ran",
            {{"build", r.build}, {"clean", clean}, {"recorded", recorded}, {"summary", summary}});
  c.Integrations->Report(
      ctx, "korvel.report.control.home-audit",
      {{"build", r.build}, {"clean", clean}, {"recorded", recorded}, {"summary", summary}});
}

}  // namespace korvel::core
