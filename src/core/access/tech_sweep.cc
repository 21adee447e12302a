/*
 * Cuts the live tech tunnels of people whose home is another org once that home's approval falls
 * away. One path starts at the home: sweepHomeTech runs sweepOutsideTech per device, which finds
 * the orgs holding the key and revokes there. The other starts where the tunnels run:
 * ReaskOutsideTech, after cutCarriedLapsed when the source is "carried", hands the pairs that lost
 * approval to cutHeld and so to cutOutsideTech. Both end in revokeLiveTechMints, inside the
 * transaction that writes the audit line. The passes read their work list in one transaction and
 * close it before the cuts open their own.
 */
#include "core/access/tech_sweep.h"

#include <fmt/format.h>

#include <boost/describe.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/home_ask_kind.h"
#include "base/home_status.h"
#include "base/ids.h"
#include "base/ids_json.h"
#include "base/json_impl.h"
#include "base/tech_device_state.h"
#include "core/access/tech_live.h"
#include "core/access/tech_standing.h"
#include "core/core.h"
#include "core/identity/homeask.h"
#include "core/identity/homeof.h"
#include "core/identity/homestatus.h"
#include "core/identity/outsidelocal.h"
#include "core/identity/people.h"
#include "core/org/homenotice.h"
#include "core/org/settings.h"
#include "core/ports/home_federation.h"
#include "core/ports/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "store/db/tech.h"
#include "store/db/users.h"
#include "store/store.h"

namespace korvel::core {

namespace tech_sweep {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

namespace db = store::db;

// The actor of cuts that no person ordered. sweepOutsideTech writes its caller's actor instead.
constexpr std::string_view kHomeActor = "system:home-approval";

// The detail of both kinds of audit line written here. The member names become the JSON keys
// stored with the line, so renaming one changes what readers of the audit find.
struct HomeCutDetail {
  std::optional<OrgID> home_org;
  std::string user;
  int64_t certs = 0;
};
BOOST_DESCRIBE_STRUCT(HomeCutDetail, (), (home_org, user, certs))

// The failures collected by a pass that goes on past them.
class Failures {
 public:
  void Add(Error e) { errs_.push_back(std::move(e)); }
  // An ok status adds nothing, so a loop can pass in every result unchecked.
  void Add(const Status& st) {
    if (!st) Add(st.error());
  }
  Status Result() const {
    if (errs_.empty()) return Ok();
    return Fail(Error::Join(errs_));
  }

 private:
  std::vector<Error> errs_;
};

// One (kid, user) pair with live tunnels.
struct Pair {
  // Both ids stay as the rows' texts and are parsed pair by pair, so one that doesn't parse fails
  // its own pair and not the whole pass.
  std::string kid;
  std::string user;
};

// The outside tech devices of kid in the transaction's org that belong to
// a person of home (user, or anyone when none), in order of first seen.
Result<std::vector<std::string>> outsidePeople(const Context& ctx, store::Tx& tx, const OrgID& org,
                                               std::string_view home, std::string_view kid,
                                               const std::optional<PersonID>& user) {
  // The query narrows by org and key only; home and person are matched below. With p and q of this
  // home and r of another on one key, naming p gives {p} and naming nobody gives {p, q}.
  auto rows = KORVEL_TRY(
      db::ListOutsideTechDevicesByKid(ctx, tx, {.org_id = org, .kid = std::string(kid)}));
  std::vector<std::string> people;
  for (const db::OutsideTechDevice& r : rows)
    if (r.home_org == home && (!user || r.user_id == user->Text())) people.push_back(r.user_id);
  return people;
}

// Whether this org approves the key for the person itself; a failed read
// counts as no.
bool ownApproval(const Context& ctx, store::Tx& tx, const OrgID& org, const KeyID& kid,
                 const PersonID& user) {
  // A missing row comes back as an error too, so it is the ordinary "no". The caller then goes on
  // to revoke.
  auto row = db::GetTechDevice(ctx, tx, {.org_id = org, .kid = kid, .user_id = user});
  return row && row->status == TechDeviceStatus::kApproved;
}

// The cut of a pair the store holds, in org, whose home is home.
Status cutHeld(Core& c, const Context& ctx, const OrgID& org, std::string_view home,
               std::string_view kid, std::string_view user, std::string_view cause) {
  // All three ids are parsed before cutOutsideTech opens its transaction, so a bad one returns
  // with nothing cut.
  const std::optional<OrgID> h = KORVEL_TRY(ids::KnownOrNone<OrgID>("org id", home));
  const KeyID k = KORVEL_TRY(ids::Known<KeyID>("key id", kid));
  const PersonID u = KORVEL_TRY(ids::Known<PersonID>("person id", user));
  return cutOutsideTech(c, ctx, org, h, k, u, cause);
}

}  // namespace tech_sweep

Status sweepOutsideTech(Core& c, const Context& ctx, const OrgID& home, const KeyID& kid,
                        const std::optional<PersonID>& user, std::string_view actor) {
  namespace db = store::db;
  std::vector<std::string> orgs;
  // The key may be held in any org, so this lookup can't run inside one org's scope.
  KORVEL_TRY(c.DB->Unscoped(ctx, [&](store::Tx& tx) -> Status {
    orgs = KORVEL_TRY(db::OutsideTechOrgs(ctx, tx, kid));
    return Ok();
  }));
  tech_sweep::Failures failed;
  for (const std::string& org : orgs) {
    Status st = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // Parsed inside the callback, so a failure returns from this org's transaction only and the
      // loop still reaches the other orgs.
      const OrgID org_id = KORVEL_TRY(ids::Known<OrgID>("org id", org));
      std::vector<std::string> people =
          KORVEL_TRY(tech_sweep::outsidePeople(ctx, tx, org_id, home, kid, user));
      for (const std::string& person : people) {
        const PersonID who = KORVEL_TRY(ids::Known<PersonID>("person id", person));
        if (tech_sweep::ownApproval(ctx, tx, org_id, kid, who)) continue;
        // A failure here also undoes the cuts already made for other people of the same org, since
        // they share the transaction.
        int64_t n =
            KORVEL_TRY(revokeLiveTechMints(c, ctx, tx, org_id, kid, who, "tech-revoke-home"));
        // Written even when n is 0: an org that holds the device with nothing live still gets a
        // line with certs 0. cutOutsideTech stays silent in that case.
        Audit(ctx, tx, actor, "tech.revoke.home", kid,
              tech_sweep::HomeCutDetail{.home_org = home, .user = person, .certs = n});
      }
      return Ok();
    });
    if (!st) failed.Add(Error::Prefix(org, st.error()));
  }
  return failed.Result();
}

Status sweepHomeTech(Core& c, const Context& ctx, const OrgID& org, std::string_view actor) {
  namespace db = store::db;
  std::vector<db::TechDevice> devices;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // Devices already revoked at home are swept as well, since tunnels elsewhere may still be live
    // on them.
    devices = KORVEL_TRY(db::ListTechDevices(ctx, tx, org));
    return Ok();
  }));
  // Each sweep opens its own transactions, so the leaving org's is closed
  // first. The org's id and its rows' ids are the store's.
  const OrgID home = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  tech_sweep::Failures failed;
  for (const db::TechDevice& d : devices) {
    Result<KeyID> kid = ids::Known<KeyID>("key id", d.kid);
    Result<PersonID> user = ids::Known<PersonID>("person id", d.user_id);
    if (!kid || !user) {
      failed.Add(!kid ? kid.error() : user.error());
      continue;
    }
    failed.Add(sweepOutsideTech(c, ctx, home, *kid, *user, actor));
  }
  return failed.Result();
}

Status cutOutsideTech(Core& c, const Context& ctx, const OrgID& org,
                      const std::optional<OrgID>& home, const KeyID& kid, const PersonID& user,
                      std::string_view cause) {
  return c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    int64_t n =
        KORVEL_TRY(revokeLiveTechMints(c, ctx, tx, org, kid, user, fmt::format("home-{}", cause)));
    // Returning Ok still commits, so the org's generation rises even though there is nothing to
    // audit or notify.
    if (n == 0) return Ok();
    Audit(ctx, tx, tech_sweep::kHomeActor, fmt::format("tech.revoke.home-{}", cause), kid,
          tech_sweep::HomeCutDetail{.home_org = home, .user = user.Text(), .certs = n});
    // Deferred so that a cut that rolls back sends no notice. The ids and the count are captured
    // by value but the Core by reference, so it must outlive the hook.
    tx.AfterCommit([&c, org, home, kid, user, n](const Context& cx) {
      c.Integrations->Notify(
          cx, org, "tech-device-revoked",
          fmt::format("the home org {} no longer approves tech device {} of {} (or can't "
                      "be reached, with no local approval here): its {} live tunnel(s) "
                      "here are cut",
                      home, kid, personLabel(c, cx, user), n));
      return Ok();
    });
    return Ok();
  });
}

Status cutCarriedLapsed(Core& c, const Context& ctx, const OrgID& org) {
  namespace db = store::db;
  Time now = Clock(c);
  std::vector<db::ListCarriedTechMintsPastRow> pairs;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    // A pair is returned only if none of its live mints still counts. Statements ended 3 minutes
    // and 1 minute ago give a cut, and so does one ending exactly now; a lapsed one beside a mint
    // with no home_until leaves both live.
    pairs = KORVEL_TRY(db::ListCarriedTechMintsPast(ctx, tx, {.org_id = org, .home_until = now}));
    return Ok();
  }));
  // The store took the org.
  const OrgID here = KORVEL_TRY(ids::Known<OrgID>("org id", org));
  tech_sweep::Failures failed;
  for (const db::ListCarriedTechMintsPastRow& p : pairs) {
    // The row's person, an id this system made.
    Result<PersonID> u = ids::Known<PersonID>("person id", p.user_id);
    Result<HomeOfAccount> h = u ? homeOf(c, ctx, *u) : Fail(u.error());
    if (!h) {
      // Without a known home the pair is recorded as a failure and its tunnels stay live. A person
      // with no account here ends up this way.
      failed.Add(h.error());
      continue;
    }
    failed.Add(tech_sweep::cutHeld(c, ctx, here, h->Home, p.kid, p.user_id, "statement-lapsed"));
  }
  return failed.Result();
}

Status ReaskOutsideTech(Core& c, const Context& ctx, const OrgID& org) {
  namespace db = store::db;
  std::string source = homeSource(c, ctx);
  // Runs before the pairs are read, so tunnels cut here are no longer live and their homes aren't
  // asked about them.
  if (source == "carried") KORVEL_TRY(cutCarriedLapsed(c, ctx, org));
  bool heard = source == "signed" || source == "carried";

  Duration ttl{0};
  std::vector<tech_sweep::Pair> pairs;
  KORVEL_TRY(c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    SettingsMap m = KORVEL_TRY(Settings(ctx, tx));
    ttl = HomeApprovalTTL(m);
    db::OrgAndNotAfter q{.org_id = org, .not_after = Clock(c)};
    if (source == "carried") {
      for (auto& r : KORVEL_TRY(db::ListLiveUncarriedTechMintPairs(ctx, tx, q)))
        pairs.push_back({std::move(r.kid), std::move(r.user_id)});
    } else {
      for (auto& r : KORVEL_TRY(db::ListLiveTechMintPairs(ctx, tx, q)))
        pairs.push_back({std::move(r.kid), std::move(r.user_id)});
    }
    return Ok();
  }));
  // The store took the org.
  const OrgID here = KORVEL_TRY(ids::Known<OrgID>("org id", org));

  std::set<std::string> quick;  // homes that gave no answer in this pass
  tech_sweep::Failures failed;
  for (const tech_sweep::Pair& p : pairs) {
    // The row's person, an id this system made.
    Result<PersonID> u = ids::Known<PersonID>("person id", p.user);
    Result<HomeOfAccount> h = u ? homeOf(c, ctx, *u) : Fail(u.error());
    if (!h) {
      failed.Add(h.error());
      continue;
    }
    // Nobody else can answer for a person at home, or for a home whose
    // rows here already decided at the mint.
    if (h->Home.empty() || h->Home == org.Text()) continue;
    // With any other source, such as "db", a person with an empty Sub is skipped and one with a
    // Sub is still asked.
    if (!heard && h->Sub.empty()) continue;
    // The home, the key and the person are the rows' texts.
    Result<OrgID> home = ids::Known<OrgID>("org id", h->Home);
    if (!home) {
      failed.Add(home.error());
      continue;
    }
    bool home_only = techHomeOnly(c, ctx, org, *home, h->Sub);

    Result<KeyID> kid = ids::Known<KeyID>("kid", p.kid);
    if (!kid) {
      failed.Add(kid.error());
      continue;
    }

    // Own approval spares the pair the ask. It needs an approved row with no outside_local mark
    // and a home that isn't home-only, so a row marked "home-unreachable" is still asked about.
    bool own = false;
    Status read = c.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      auto row = db::GetTechDevice(ctx, tx, {.org_id = here, .kid = *kid, .user_id = *u});
      // No row just means no own approval. Any other read error is recorded below and leaves the
      // pair uncut.
      if (!row) return Is(row.error(), store::kErrNoRows) ? Ok() : Status(Fail(row.error()));
      own = row->status == TechDeviceStatus::kApproved && row->outside_local.value_or("").empty() &&
            !home_only;
      return Ok();
    });
    if (!read) {
      failed.Add(read.error());
      continue;
    }
    if (own) continue;

    // home, kid and u are moved from here, so the code below uses h->Home and the texts in p.
    HomeAsk ask{.Org = here,
                .Home = std::move(*home),
                .Kid = std::move(*kid),
                .UserID = std::move(*u),
                .Kind = HomeAskKind::kTech,
                .HomeSub = h->Sub,
                .Quick = quick.contains(h->Home)};
    SignedHomeVerdict v = signedHomeAnswer(c, ctx, ask);
    // Only kErrNoHomeAnswer goes on to a verdict. Any other error is recorded and the tunnels stay
    // live.
    if (v.Err && !Is(*v.Err, kErrNoHomeAnswer)) {
      failed.Add(Error::Wrapped(
          fmt::format("re-asking about {} of {}: {}", p.kid, p.user, v.Err->text()), *v.Err));
      continue;
    }
    if (v.Err) quick.insert(h->Home);
    // Refresh an answer half a TTL old, so the stored one never lapses
    // while the home still approves; this pass still follows the first.
    if (!v.Err && v.Status == HomeStatus::kApproved && Clock(c) >= v.Iat + ttl / 2) {
      // With a TTL of 10 minutes, an answer exactly 5 minutes old is asked again and one a
      // microsecond younger is not. A refresh that says "revoked" doesn't cut in this pass,
      // because the verdict below reads v.
      HomeAsk fresh = ask;
      fresh.Fresh = true;
      SignedHomeVerdict again = signedHomeAnswer(c, ctx, fresh);
      if (again.Err && Is(*again.Err, kErrNoHomeAnswer)) {
        quick.insert(h->Home);
        (void)outsideLocal(c, ctx, HomeStatus::kNone, Time{}, fresh, again.Err);
      }
    }
    // A silent home reaches this point with v.Err set; with no local approval here the verdict
    // isn't "approved" and the pair is cut.
    std::string verdict = outsideLocal(c, ctx, v.Status, v.Iat, ask, v.Err);
    if (verdict != "approved")
      failed.Add(tech_sweep::cutHeld(c, ctx, here, h->Home, p.kid, p.user, "reask"));
  }
  return failed.Result();
}

}  // namespace korvel::core
