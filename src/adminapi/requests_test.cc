// Change requests through the real dispatcher: the three fixed sets and
// the verdicts over them, the item check in its order, the trial runs (no
// row, no generation notification, no hook outside the database), filing,
// who sees what, declining, and approval on both paths with its races.
// The items are the table's real verbs where they have landed; stand-ins
// through Server::Extra play the verbs not built yet.
#include "core/stepup/requests.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "adminapi/requests_items.h"
#include "adminapi/test_remote_fixture.h"
#include "adminapi/verbs_common.h"
#include "adminapi/verbs_request.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "base/test_ids.h"
#include "core/ports/testing/integrations.h"
#include "net/server.h"
#include "signer/rpc/client.h"
#include "store/listener.h"

namespace korvel::adminapi {
namespace requests_test {

using adminclient::Args;
using adminclient::Response;
using core::RequestItem;
using testing::J;
using testing::S;

RequestItem Item(std::string noun, std::string verb, std::map<std::string, json::RawJson> args) {
  return {.noun = std::move(noun), .verb = std::move(verb), .args = std::move(args)};
}
std::string ItemsJSON(const std::vector<RequestItem>& items) { return json::Marshal(items); }
std::string Hash(const std::vector<RequestItem>& items) {
  return HexEncode(*core::RequestItemsHash(items));
}

// Runs the test's step, when one is set, where request approve calls its
// watch.
class StepBeforeRun final : public RequestRunWatch {
 public:
  void Set(std::function<void()> step) {
    MutexLock l(mu_);
    step_ = std::move(step);
  }
  void BeforeRun(const Context&, const OrgID&, std::string_view) override {
    std::function<void()> step;
    {
      MutexLock l(mu_);
      step = step_;
    }
    if (step) step();
  }

 private:
  Mutex mu_;
  std::function<void()> step_ GUARDED_BY(mu_);
};

class Requests : public testing::RemoteFixture {
 protected:
  void SetUp() override {
    RemoteFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    api.Deps().RequestRun = before_run;
    core::ports::testing::FakeIntegrations(core).Alarm =
        [this](const Context&, const std::optional<OrgID>& org, std::string_view kind,
               std::string_view msg) {
          std::lock_guard l(api.mu);
          alarms.push_back(fmt::format("{} {} {}", org, kind, msg));
        };
    org = SeedOrg();
    requester = stepup.Seed("requester", "", ParsedOrg(org));
    tech = stepup.Seed("tech", "", ParsedOrg(org));
    admin = stepup.Seed("admin", "", ParsedOrg(org));
    owner = stepup.Seed("owner", "", ParsedOrg(org));
    // The tags the items apply, on the org's list for Techs too.
    for (std::string_view tag : {"web", "a"})
      Sql(
          fmt::format("INSERT INTO groups (org_id, name, techs_may_apply, created_by) VALUES "
                      "('{}', '{}', true, 'operator:local')",
                      org, tag));
  }

  // One call of a session caller; writes stepped up with their passkey.
  Response Call(const Sess& s, std::vector<Role> roles, std::string_view noun,
                std::string_view verb, Args args) {
    Principal p = api.Caller(s, std::move(roles));
    const Verb* v = Lookup(api.server(), noun, verb);
    if (v && v->NeedsStepUp(args))
      p.StepUp = api.ProofFor(s, fmt::format("{} {}", noun, verb), args);
    return Do(api.server(), ctx, p, noun, verb, {.args = std::move(args)});
  }
  Response File(const Sess& s, const std::vector<RequestItem>& items,
                std::vector<Role> roles = {Role::kRequester}) {
    return Call(s, std::move(roles), "request", "file",
                {{"org", S(s.org)}, {"items", J(ItemsJSON(items))}, {"title", S("please")}});
  }
  // The filed request's id, with a failure when filing was refused.
  std::string Filed(const std::vector<RequestItem>& items) {
    Response r = File(requester, items);
    EXPECT_TRUE(r.ok) << r.error;
    return r.ok ? Str(r, "id") : "";
  }
  boost::json::value Show(const std::string& id) {
    Response r = Call(admin, {Role::kAdmin}, "request", "show", {{"org", S(org)}, {"id", S(id)}});
    EXPECT_TRUE(r.ok) << r.error;
    auto v = json::Parse(r.result.text);
    return v ? *v : boost::json::value();
  }
  Args ApproveArgs(const std::string& id) {
    boost::json::value v = Show(id);
    Args a{{"org", S(org)}, {"id", S(id)}, {"hash", S(v.at("items_hash").as_string())}};
    if (const auto* d = v.as_object().if_contains("targets_digest"))
      a["targets"] = S(d->as_string());
    return a;
  }
  Response Approve(const Sess& s, std::vector<Role> roles, Args a) {
    return Call(s, std::move(roles), "request", "approve", std::move(a));
  }
  static std::string Str(const Response& r, std::string_view name) {
    auto v = json::Parse(r.result.text);
    if (!v || !v->is_object() || !v->as_object().contains(name)) return "<absent>";
    const auto& m = v->as_object().at(name);
    return m.is_string() ? std::string(m.as_string()) : json::Marshal(m);
  }
  std::string State(const std::string& id) {
    return Value(fmt::format("SELECT state FROM requests WHERE id = '{}'", id));
  }
  int64_t Events(const std::string& id) {
    return Count(fmt::format("FROM request_events WHERE request_id = '{}'", id));
  }
  std::string Groups(const std::string& device) {
    return Value(fmt::format("SELECT groups::text FROM devices WHERE id = '{}'", device));
  }
  // A stand-in verb of key (noun, verb) that runs fn.
  void StandIn(std::string noun, std::string verb, VerbRole role, bool dry,
               std::vector<adminclient::Arg> args, RunFn fn) {
    Verb v{.noun = std::move(noun),
           .verb = std::move(verb),
           .help = "a stand-in",
           .args = std::move(args),
           .write = true,
           .dry_run = dry,
           .role = role};
    v.Run = std::move(fn);
    api.Deps().Extra.push_back(std::move(v));
  }

  std::shared_ptr<StepBeforeRun> before_run = std::make_shared<StepBeforeRun>();
  std::string org;
  Sess requester, tech, admin, owner;
  std::vector<std::string> alarms;  // guarded by mu
};

// --- the sets and the verdicts ------------------------------------------------

TEST(RequestSets, HoldTheirEntriesOnce) {
  EXPECT_EQ(requestShareableKeys().size(), 10u);
  EXPECT_EQ(requestAloneKeys().size(), 69u);
  EXPECT_EQ(requestNeverEntries().size(), 10u);
  std::set<std::string_view> all;
  for (std::string_view k : requestShareableKeys()) EXPECT_TRUE(all.insert(k).second) << k;
  for (std::string_view k : requestAloneKeys()) EXPECT_TRUE(all.insert(k).second) << k;
  for (const auto& [k, why] : requestNeverEntries()) EXPECT_TRUE(all.insert(k).second) << k;
  EXPECT_EQ(requestShareableKeys().front(), "device set");
  EXPECT_EQ(requestShareableKeys().back(), "profile remove");
  EXPECT_EQ(requestAloneKeys().front(), "admin-device approve");
  EXPECT_EQ(requestAloneKeys().back(), "bug withdraw");
  EXPECT_EQ(requestNeverEntries()[4].second,
            "only the person links their own computer, with its own proof (decision 626(b))");
}

TEST_F(Requests, EveryEntryOfTheSetsIsClassifiedAsItsSetSays) {
  // The verbs not built yet stand in as plain writes a Tech may batch.
  std::set<std::string> have;
  {
    const VerbTable table;
    for (const Verb& v : table.All()) have.insert(v.Key());
  }
  auto standIn = [&](std::string_view key) {
    if (have.contains(std::string(key))) return;
    size_t sp = key.find(' ');
    Verb v{.noun = std::string(key.substr(0, sp)),
           .verb = std::string(key.substr(sp + 1)),
           .help = "a stand-in",
           .args = {orgArg},
           .write = true,
           .role = VerbRole::kTech,
           .batch = true};
    api.Deps().Extra.push_back(std::move(v));
  };
  for (std::string_view k : requestShareableKeys()) standIn(k);
  for (std::string_view k : requestAloneKeys()) standIn(k);
  for (const auto& [k, why] : requestNeverEntries()) standIn(k);

  // A shareable verb is "tx" for arguments that make it a batch item; the
  // row of "device set" needs more than a rename for that.
  Args batchArgs{{"org", S(org)}, {"device", S("dev_x")}, {"groups", J(R"(["a"])")}};
  for (std::string_view k : requestShareableKeys()) {
    const Verb* v = LookupText(api.server(), k);
    ASSERT_NE(v, nullptr) << k;
    EXPECT_EQ(RequestVerdict(*v, batchArgs).first, v->CanBatch(batchArgs) ? "tx" : "alone") << k;
  }
  for (std::string_view k : requestAloneKeys()) {
    const Verb* v = LookupText(api.server(), k);
    ASSERT_NE(v, nullptr) << k;
    auto [verdict, why] = RequestVerdict(*v, batchArgs);
    // A landed verb of an Owner or the operator is never requested, set or not.
    if (v->role == VerbRole::kOwner || v->role == VerbRole::kOperator || !v->write) {
      EXPECT_EQ(verdict, "never") << k;
    } else {
      EXPECT_EQ(verdict, "alone") << k;
      EXPECT_EQ(why, "") << k;
    }
  }
  for (const auto& [k, reason] : requestNeverEntries()) {
    const Verb* v = LookupText(api.server(), k);
    ASSERT_NE(v, nullptr) << k;
    auto [verdict, why] = RequestVerdict(*v, batchArgs);
    EXPECT_EQ(verdict, "never") << k;
    if (v->write && v->role != VerbRole::kOwner && v->role != VerbRole::kOperator) {
      EXPECT_EQ(why, reason) << k;
    }
  }
}

TEST_F(Requests, VerdictsFollowTheirRulesInOrder) {
  // A write of a Tech or an Admin that no set names.
  std::string unclassified;
  for (const Verb& v : Verbs(api.server())) {
    std::string k = v.Key();
    bool named =
        std::ranges::find(requestShareableKeys(), k) != requestShareableKeys().end() ||
        std::ranges::find(requestAloneKeys(), k) != requestAloneKeys().end() ||
        std::ranges::any_of(requestNeverEntries(), [&](const auto& e) { return e.first == k; });
    if (v.write && (v.role == VerbRole::kTech || v.role == VerbRole::kAdmin) && !named &&
        v.noun != "test") {
      unclassified = k;
      break;
    }
  }
  ASSERT_FALSE(unclassified.empty());
  std::string operatorWrite;
  for (const Verb& v : Verbs(api.server()))
    if (v.write && v.role == VerbRole::kOperator && v.noun != "test") operatorWrite = v.Key();
  ASSERT_FALSE(operatorWrite.empty());

  struct Case {
    std::string key;
    Args args;
    std::string verdict, why;
  } cases[] = {
      {"device list", {}, "never", "a read is no change to approve"},
      {"org suspend",
       {},
       "never",
       "an Owner does this directly, never by approving a request (decision 624(4))"},
      {operatorWrite, {}, "never", "the instance operator's"},
      {"request approve", {}, "never", "a request can't hold a request"},
      {"session end", {}, "never", "only the person ends their own session (decision 626(b))"},
      {"device set", {{"org", S(org)}, {"device", S("d")}, {"name", S("n")}}, "alone", ""},
      {"device set", {{"device", S("d")}, {"name", S("n")}}, "alone", ""},
      {"device set", {{"device", S("d")}, {"name", S("n")}, {"zone", S("z")}}, "tx", ""},
      {"device set", {{"device", S("d")}, {"ring", S("early")}}, "alone", ""},
      {"device approve", {{"device", S("d")}}, "alone", ""},
      {"rule add", {{"ports", S("22")}, {"proto", S("tcp")}}, "tx", ""},
      {unclassified, {}, "never", "not classified for requests yet"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + json::Marshal(c.args));
    const Verb* v = LookupText(api.server(), c.key);
    ASSERT_NE(v, nullptr);
    auto [verdict, why] = RequestVerdict(*v, c.args);
    EXPECT_EQ(verdict, c.verdict);
    EXPECT_EQ(why, c.why);
  }
}

TEST(RequestStanding, AnOwnerCountsAsAnAdmin) {
  using V = std::vector<Role>;
  EXPECT_EQ(requestRoles({Role::kOwner}), (V{Role::kAdmin}));
  EXPECT_EQ(requestRoles({Role::kOwner, Role::kAdmin, Role::kTech}),
            (V{Role::kAdmin, Role::kTech}));
  EXPECT_EQ(requestRoles({Role::kTech, Role::kOwner}), (V{Role::kTech, Role::kAdmin}));
  EXPECT_EQ(requestRoles({Role::kTech}), (V{Role::kTech}));
  EXPECT_EQ(requestRoles({}), V{});

  struct Case {
    Principal p;
    std::string actorRole, standing;
  } cases[] = {
      {{.Operator = true}, "requester", "requester"},
      {{.Roles = {Role::kViewer}}, "requester", "requester"},
      {{.Roles = {}}, "requester", "requester"},
      {{.Roles = {Role::kRequester}}, "requester", "requester"},
      {{.Roles = {Role::kTech}}, "tech", "tech"},
      {{.Roles = {Role::kOwner}}, "owner", "admin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(requestActorRole(c.p), c.actorRole) << json::Marshal(c.p.Roles);
    EXPECT_EQ(requestStandingRole(c.p), c.standing) << json::Marshal(c.p.Roles);
  }
}

TEST(RequestTargets, DevicesThenADeviceTarget) {
  struct Case {
    std::string device, target;
    std::vector<std::string> want;
  } cases[] = {
      {R"(["a","b"])", R"("device:c")", {"a", "b", "c"}},
      {R"("a")", R"("device:")", {"a"}},
      {R"("")", R"("device:c")", {"c"}},
      {R"(["a",1])", R"("site:c")", {}},
      {R"(7)", "", {}},
      {R"(["a","a"])", R"("device:a")", {"a", "a", "a"}},
  };
  for (const Case& c : cases) {
    Args a{{"device", J(c.device)}};
    if (!c.target.empty()) a["target"] = J(c.target);
    EXPECT_EQ(itemTargets(a), c.want) << c.device << " " << c.target;
  }
  EXPECT_EQ(itemTargets({}), std::vector<std::string>{});
}

// --- the item check --------------------------------------------------------------

TEST_F(Requests, TheItemCheckRefusesInItsOrder) {
  // "bug submit" is not built yet: a stand-in without the org argument.
  StandIn("bug", "submit", VerbRole::kTech, false, {MakeArg("title", "string", false, "t")},
          [](const Context&, Server&, Principal, const Args&) { return ok(Ok()); });
  OrgID other = SeedOrg();
  std::string dev = SeedDevice(ParsedOrg(org), "alpha");
  std::string user = requester.user;
  Sql(
      fmt::format("INSERT INTO approvals (id, org_id, kind, subject, requested_by) VALUES "
                  "('apr_anchor{0}', '{1}', 'anchor-use', '{{}}', 'user:x'), "
                  "('apr_plain{0}', '{1}', 'device', '{{}}', 'user:x')",
                  Serial(), org));
  std::string anchor = Value(
      fmt::format("SELECT id FROM approvals WHERE org_id = '{}' AND kind = 'anchor-use'", org));
  std::string plain =
      Value(fmt::format("SELECT id FROM approvals WHERE org_id = '{}' AND kind = 'device'", org));
  const std::string refused = "refused by policy: ";
  struct Case {
    RequestItem item;
    std::string want;  // "" passes
  } cases[] = {
      {Item("nosuch", "verb", {}), "item nosuch verb: no such command"},
      {Item("request", "approve", {}),
       "item request approve can't be requested: a request can't hold a request"},
      {Item("profile", "set", {{"org", S(other)}, {"name", S("p")}, {"ports", S("22")}}),
       "item profile set: a request acts in its own org only"},
      {Item("profile", "set", {{"org", S("no-such-handle")}, {"name", S("p")}, {"ports", S("22")}}),
       "item profile set: a request acts in its own org only"},
      {Item("profile", "set", {{"name", S("p")}}), "item profile set: missing --ports"},
      {Item("profile", "set", {{"name", S("p")}, {"ports", S("22")}, {"colour", S("red")}}),
       "item profile set: no argument --colour"},
      {Item("bug", "submit", {{"org", S(org)}}), "item bug submit: no argument --org"},
      {Item("user", "invite", {{"name", S("Ann")}, {"role", S("owner")}}),
       "item user invite can't be requested: only an Owner invites an Owner; an Owner does this "
       "directly (decision 624(4))"},
      {Item("user", "invite", {{"name", S("Ann")}, {"role", S("admin")}}), ""},
      {Item("user", "remove", {{"user", S(owner.user)}}),
       "item user remove can't be requested: an Owner is removed by korvel owner unbind (another "
       "Owner approves), then user remove; an Owner does this directly (decision 624(4))"},
      {Item("user", "remove", {{"user", S(user)}}), ""},
      {Item("approval", "deny", {{"id", S(anchor)}}),
       "item approval deny can't be requested: only an Owner denies an anchor-use approval; an "
       "Owner does this directly (decision 624(4))"},
      {Item("approval", "deny", {{"id", S(plain)}}), ""},
      {Item("approval", "deny", {{"id", S("apr_unknown")}}), ""},
      {Item("profile", "set",
            {{"org", S(HandleOf(ParsedOrg(org)))}, {"name", S("p")}, {"ports", S("22")}}),
       ""},
      {Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["web"])")}}), ""},
  };
  Principal caller = api.Caller(requester, {Role::kRequester});
  for (const Case& c : cases) {
    SCOPED_TRACE(json::Marshal(c.item));
    Result<itemCheck> got = checkItem(api.server(), ctx, ParsedOrg(org), false, caller, c.item);
    if (!c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), refused + c.want);
      EXPECT_EQ(classify(got.error()), "refused");
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // The copy's org is the request's id, given or not; the item is unchanged.
    EXPECT_EQ(adminclient::Str(got->args, "org"), org);
  }
  // The copy leaves the item as the person wrote it.
  RequestItem byHandle =
      Item("profile", "set",
           {{"org", S(HandleOf(ParsedOrg(org)))}, {"name", S("p")}, {"ports", S("22")}});
  RequestItem before = byHandle;
  ASSERT_TRUE(checkItem(api.server(), ctx, ParsedOrg(org), false, caller, byHandle));
  EXPECT_EQ(byHandle, before);

  Result<itemCheck> set = checkItem(
      api.server(), ctx, ParsedOrg(org), false, caller,
      Item("device", "set",
           {{"device", J(fmt::format(R"(["{0}","{0}"])", dev))}, {"groups", J(R"(["web"])")}}));
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(set->targets, (std::vector<std::string>{dev, dev}));
  EXPECT_EQ(set->verdict, "tx");
  EXPECT_EQ(set->needsRole, Role::kTech);
}

TEST_F(Requests, TrialRunsAskAnAdminOnlyWhenATechIsRefused) {
  // Stand-ins of verbs not built yet, refusing by the acting role.
  auto byRole = [](std::map<std::string, Error> errs) -> RunFn {
    return [errs](const Context& ctx, Server&, Principal p, const Args&) -> RunAnswer {
      EXPECT_TRUE(store::IsDryRun(ctx));
      EXPECT_TRUE(p.DeviceApproved);
      const core::CallerRole* role = core::ActorRole(ctx);
      const std::string name = role ? role->Name() : "";
      EXPECT_EQ(p.Roles.size(), 1u);
      if (!p.Roles.empty()) {
        EXPECT_EQ(Text(p.Roles.front()), name);
      }
      if (auto it = errs.find(name); it != errs.end()) return {.err = Fail(it->second)};
      return ok(Ok());
    };
  };
  StandIn("tech", "approve", VerbRole::kTech, true, {orgArg},
          byRole({{"tech", core::Refusef("only an Admin here")}}));
  StandIn("tech", "release", VerbRole::kTech, true, {orgArg},
          byRole({{"tech", core::Refusef("no")}, {"admin", core::Refusef("only the OWNER may")}}));
  StandIn("tech", "revoke", VerbRole::kTech, true, {orgArg},
          byRole({{"tech", core::Refusef("no")}, {"admin", core::Refusef("not today")}}));
  StandIn("tech", "unblock", VerbRole::kTech, true, {orgArg},
          byRole({{"tech", Error::New("disk on fire")}}));
  StandIn("grant", "use", VerbRole::kAdmin, true, {orgArg},
          byRole({{"admin", Error::Wrap(core::kErrNotFound, "grant g")}}));
  StandIn("grant", "deny", VerbRole::kTech, false, {orgArg},
          byRole({{"tech", core::Refusef("never run")}}));

  struct Case {
    std::string verb;
    std::string needs, err;
  } cases[] = {
      {"tech approve", "admin", ""},
      {"tech release", "",
       "refused by policy: item tech release can't be requested: an Admin can't do it (refused by "
       "policy: only the OWNER may); an Owner does this directly (decision 624(4))"},
      {"tech revoke", "",
       "refused by policy: item tech revoke can't be requested: an Admin can't do it either "
       "(refused by policy: not today)"},
      {"tech unblock", "", "item tech unblock: disk on fire"},
      {"grant use", "", "item grant use: not found: grant g"},
      // No dry run: no trial, and the role stays a Tech's.
      {"grant deny", "tech", ""},
  };
  Principal caller = api.Caller(requester, {Role::kRequester});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.verb);
    size_t sp = c.verb.find(' ');
    Result<itemCheck> got = checkItem(api.server(), ctx, ParsedOrg(org), true, caller,
                                      Item(c.verb.substr(0, sp), c.verb.substr(sp + 1), {}));
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(Text(got->needsRole), c.needs);
  }
  // A non-refusal error keeps its class under the item's name.
  Result<itemCheck> missing =
      checkItem(api.server(), ctx, ParsedOrg(org), true, caller, Item("grant", "use", {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(classify(missing.error()), "not_found");

  // The real "device set": a Tech never sets the ring, an Admin does.
  std::string dev = SeedDevice(ParsedOrg(org), "ringed");
  Result<itemCheck> ring =
      checkItem(api.server(), ctx, ParsedOrg(org), true, caller,
                Item("device", "set", {{"device", S(dev)}, {"ring", S("early")}}));
  ASSERT_TRUE(ring) << ring.error().text();
  EXPECT_EQ(ring->needsRole, Role::kAdmin);
  EXPECT_EQ(ring->verdict, "alone");
  EXPECT_EQ(Value(fmt::format("SELECT coalesce(ring, '') FROM devices WHERE id = '{}'", dev)), "");
}

// A trial run writes nothing: no row, no generation, no notification on
// korvel_gen, no notice; the approval then does all of it.
TEST_F(Requests, ATrialRunLeavesNothingBehind) {
  std::string dev = SeedDevice(ParsedOrg(org), "web1");
  auto listener = store::Listener::Open(ctx.WithTimeout(std::chrono::seconds(10)), db().control_url,
                                        "korvel_gen");
  ASSERT_TRUE(listener) << listener.error().text();
  const int64_t gen = Gen(ParsedOrg(org));
  const std::string lastAudit =
      Value(fmt::format("SELECT coalesce(max(id), 0) FROM audit WHERE org_id = '{}'", org));
  std::vector<RequestItem> items{
      Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["web"])")}}),
      Item("rule", "add",
           {{"ports", S("443")}, {"proto", S("tcp")}, {"to_groups", J(R"(["web"])")}})};
  std::string id = Filed(items);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(Groups(dev), "{}");
  EXPECT_EQ(Count(fmt::format("FROM firewall_rules WHERE org_id = '{}'", org)), 0);
  // The only audit lines are the step-up's and the filing's.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND id > {}",
                              org, lastAudit)),
            "stepup,request.file");
  auto none = (*listener)->Wait(ctx.WithTimeout(std::chrono::milliseconds(400)));
  EXPECT_FALSE(none) << none->payload;
  {
    std::lock_guard l(api.mu);
    EXPECT_TRUE(api.notices.empty());
  }

  Response approved = Approve(tech, {Role::kTech}, ApproveArgs(id));
  ASSERT_TRUE(approved.ok) << approved.error;
  EXPECT_EQ(Groups(dev), "{web}");
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  auto bumped = (*listener)->Wait(ctx.WithTimeout(std::chrono::seconds(5)));
  ASSERT_TRUE(bumped) << bumped.error().text();
  EXPECT_EQ(bumped->payload, org);
}

// The safety table: a trial run of any dry-run verb of the table reaches
// no hook outside the database and never the signer, whatever it answers.
TEST_F(Requests, NoDryRunVerbReachesAHookOutsideTheDatabase) {
  std::atomic<int> signerCalls{0};
  net::HttpServer fakeSigner(net::ServerOptions{}, [&](const net::Request&) {
    ++signerCalls;
    return net::Response{.status = 500, .body = R"({"error":"signer: refused in this test"})"};
  });
  Result<uint16_t> port = fakeSigner.ListenTcp("127.0.0.1:0");
  ASSERT_TRUE(port) << port.error().text();
  core.Signer = std::make_shared<signer::Client>(
      signer::Client{.HTTP = std::make_shared<net::HttpClient>(
                         net::ClientOptions{.base_url = fmt::format("http://127.0.0.1:{}", *port)}),
                     .Base = fmt::format("http://127.0.0.1:{}", *port)});
  std::vector<std::string> hooks;
  auto record = [&](std::string name) {
    return [&hooks, name](const Context&, std::string_view, std::string_view, std::string_view) {
      hooks.push_back(name);
    };
  };
  core::ports::testing::FakeIntegrations(core).Notify = record("Notify");
  core::ports::testing::FakeIntegrations(core).Alarm =
      [&](const Context&, const std::optional<OrgID>&, std::string_view, std::string_view) {
        hooks.push_back("Alarm");
      };
  core::ports::testing::FakeIntegrations(core).Report =
      [&](std::string_view e, const std::map<std::string, std::string>&) {
        hooks.push_back("Report " + std::string(e));
      };
  core::ports::testing::FakeIntegrations(core).TLSKick = [&] { hooks.push_back("TLSKick"); };

  std::string dev = SeedDevice(ParsedOrg(org), "probe");
  // Plausible values for the arguments the verbs take, so that each gets
  // past its argument checks as far as it can.
  std::map<std::string, std::string> values{
      {"device", S(dev).text},          {"name", S("web").text},
      {"ports", S("22").text},          {"proto", S("tcp").text},
      {"groups", J(R"(["web"])").text}, {"kid", S("knone").text},
      {"user", S(requester.user).text}, {"role", S("tech").text},
      {"key", S("dormant_after").text}, {"value", J(R"("720h")").text},
      {"id", S("x_none").text},         {"zone", S("z").text},
      {"kind", S("device").text}};
  // A second pass takes the other setting family that notifies.
  std::map<std::string, std::string> second = values;
  second["key"] = S("write_window").text;
  second["value"] = J(R"("15m")").text;
  second["from"] = S("0").text;
  int verbs = 0;
  for (const Verb& v : Verbs(api.server())) {
    if (!v.dry_run || !v.write || v.noun == "test") continue;
    ++verbs;
    for (const auto* pass : {&values, &second}) {
      Args args;
      for (const adminclient::Arg& a : v.args) {
        auto it = pass->find(a.name);
        if (it != pass->end()) {
          args[a.name] = J(it->second);
        } else if (a.required) {
          args[a.name] = a.type == "json" || a.type == "list" ? J(R"([])") : S("x");
        }
      }
      if (v.HasArg("org")) args["org"] = S(org);
      for (Role role : {Role::kTech, Role::kAdmin, Role::kOwner}) {
        Principal p = api.Caller(admin, {role});
        Context trial = core::WithActorRole(store::WithDryRun(ctx), core::CallerRole{.role = role});
        RunAnswer ran = v.Run(trial, api.server(), p, args);
        (void)ran;
        EXPECT_TRUE(hooks.empty()) << v.Key() << " as " << Text(role) << ": " << hooks.front();
        EXPECT_EQ(signerCalls.load(), 0) << v.Key() << " as " << Text(role);
        hooks.clear();
        signerCalls = 0;
      }
    }
  }
  EXPECT_GT(verbs, 10);
  fakeSigner.Close();
}

// --- filing --------------------------------------------------------------------

TEST_F(Requests, FilingIsRefusedBeforeAnythingIsWritten) {
  std::string dev = SeedDevice(ParsedOrg(org), "f1");
  RequestItem rename = Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["a"])")}});
  RequestItem approve = Item("device", "approve", {{"device", S(dev)}});
  std::vector<RequestItem> many(21, rename);
  Sql(fmt::format("UPDATE devices SET status = 'pending' WHERE id = '{}'", dev));
  const int64_t before = Count(fmt::format("FROM requests WHERE org_id = '{}'", org));
  struct Case {
    std::string name;
    Args args;
    Principal who;
    std::string want;
  } cases[] = {
      {"the operator",
       {{"items", J(ItemsJSON({rename}))}},
       api.Operator(),
       "refused by policy: a request is a person's: sign in"},
      {"a device key",
       {{"items", J(ItemsJSON({rename}))}},
       Principal{.Device = ParsedKey(NewKey()),
                 .Org = ParsedOrg(org),
                 .Roles = {Role::kRequester},
                 .DeviceApproved = true},
       "refused by policy: a request is a person's: sign in"},
      {"a setup",
       {{"items", J(ItemsJSON({rename}))}, {"kind", S("setup")}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: only a change request can be filed yet (setups and resources come "
       "later)"},
      {"a kind no request has",
       {{"items", J(ItemsJSON({rename}))}, {"kind", S("fix")}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: only a change request can be filed yet (setups and resources come "
       "later)"},
      {"no list",
       {{"items", J(R"({"noun":"device"})")}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: items is a JSON array of {noun, verb, args}: json: cannot unmarshal "
       "object into Go value of type []core.RequestItem"},
      {"21 items",
       {{"items", J(ItemsJSON(many))}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: a request holds 1 to 20 items (it has 21)"},
      {"none",
       {{"items", J("[]")}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: a request holds 1 to 20 items (it has 0)"},
      {"null",
       {{"items", J("null")}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: a request holds 1 to 20 items (it has 0)"},
      {"an alone item beside another",
       {{"items", J(ItemsJSON({rename, approve}))}},
       api.Caller(requester, {Role::kRequester}),
       "refused by policy: an item like this one is approved on its own: file it as a request of "
       "its own"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.args["org"] = S(org);
    c.args["title"] = S("t");
    Result<core::RequestView> got = fileRequest(api.server(), ctx, ParsedOrg(org), c.args, c.who);
    ASSERT_FALSE(got);
    if (c.name == "no list") {
      // The decoder's own words follow the fixed lead.
      EXPECT_TRUE(got.error().text().starts_with(
          "refused by policy: items is a JSON array of {noun, verb, args}: json: cannot unmarshal "
          "object"))
          << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  EXPECT_EQ(Count(fmt::format("FROM requests WHERE org_id = '{}'", org)), before);

  // The on-its-own item filed by itself passes; two items naming one device
  // give one target.
  Response alone = File(requester, {approve});
  ASSERT_TRUE(alone.ok) << alone.error;
  EXPECT_EQ(Str(alone, "targets"), json::Marshal(std::vector<std::string>{dev}));
  Response two =
      File(requester,
           {rename, Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["web"])")}})});
  ASSERT_TRUE(two.ok) << two.error;
  EXPECT_EQ(Str(two, "targets"), json::Marshal(std::vector<std::string>{dev}));
  EXPECT_EQ(Str(two, "state"), "pending");
  EXPECT_EQ(Str(two, "needs_role"), "tech");
}

TEST_F(Requests, TheStoredItemsAreThePersonsOwn) {
  std::vector<RequestItem> items{
      Item("profile", "set",
           {{"org", S(HandleOf(ParsedOrg(org)))}, {"name", S("web")}, {"ports", S("80,443")}})};
  std::string id = Filed(items);
  ASSERT_FALSE(id.empty());
  boost::json::value v = Show(id);
  EXPECT_EQ(v.at("items_hash").as_string(), Hash(items));
  EXPECT_EQ(json::Marshal(v.at("items")), ItemsJSON(items));
  // An item that needs an Admin makes the request an Admin's.
  std::string dev = SeedDevice(ParsedOrg(org), "r1");
  Response ring =
      File(requester, {Item("device", "set", {{"device", S(dev)}, {"ring", S("early")}})});
  ASSERT_TRUE(ring.ok) << ring.error;
  EXPECT_EQ(Str(ring, "needs_role"), "admin");
}

// --- who sees what, and declining ------------------------------------------------

TEST_F(Requests, ARequesterSeesOnlyTheirOwn) {
  Sess other = stepup.Seed("requester", "", ParsedOrg(org));
  std::vector<RequestItem> items{Item("profile", "set", {{"name", S("p1")}, {"ports", S("22")}})};
  std::string mine = Filed(items);
  Response theirs = File(other, items);
  ASSERT_TRUE(theirs.ok) << theirs.error;
  std::string theirsId = Str(theirs, "id");
  Response techs = File(tech, items, {Role::kTech});
  ASSERT_TRUE(techs.ok) << techs.error;

  auto ids = [&](const Sess& s, std::vector<Role> roles, Args extra) {
    extra["org"] = S(org);
    Response r = Call(s, std::move(roles), "request", "list", std::move(extra));
    EXPECT_TRUE(r.ok) << r.error;
    std::set<std::string> out;
    if (auto v = json::Parse(r.result.text); v && v->is_array())
      for (const auto& e : v->as_array()) out.insert(std::string(e.at("id").as_string()));
    return out;
  };
  EXPECT_EQ(ids(requester, {Role::kRequester}, {}), std::set<std::string>{mine});
  EXPECT_EQ(ids(tech, {Role::kTech}, {}),
            (std::set<std::string>{mine, theirsId, Str(techs, "id")}));
  EXPECT_EQ(ids(tech, {Role::kTech}, {{"mine", J("true")}}),
            std::set<std::string>{Str(techs, "id")});

  for (std::string verb : {"show", "edit-guide"}) {
    Response hidden = Call(requester, {Role::kRequester}, "request", verb,
                           {{"org", S(org)}, {"id", S(theirsId)}});
    EXPECT_EQ(hidden.code, "not_found") << verb << " " << hidden.error;
    Response own =
        Call(requester, {Role::kRequester}, "request", verb, {{"org", S(org)}, {"id", S(mine)}});
    EXPECT_TRUE(own.ok) << verb << " " << own.error;
  }
  Response guide =
      Call(tech, {Role::kTech}, "request", "edit-guide", {{"org", S(org)}, {"id", S(mine)}});
  EXPECT_EQ(Str(guide, "schema"), "korvel.request.guide.v1");
  EXPECT_EQ(Str(guide, "untrusted_text"), R"({"title":"please","reason":""})");

  // Only the filer withdraws: not a caller with no person, such as the
  // operator, either.
  Response byOperator = Do(api.server(), ctx, api.Operator(), "request", "withdraw",
                           {.args = {{"org", S(org)}, {"id", S(mine)}}});
  EXPECT_EQ(byOperator.error, "not found");
  EXPECT_EQ(byOperator.code, "not_found");
  EXPECT_EQ(State(mine), "pending");
  Response notYours =
      Call(other, {Role::kRequester}, "request", "withdraw", {{"org", S(org)}, {"id", S(mine)}});
  EXPECT_EQ(notYours.code, "not_found") << notYours.error;
  Response withdrawn = Call(requester, {Role::kRequester}, "request", "withdraw",
                            {{"org", S(org)}, {"id", S(mine)}});
  EXPECT_TRUE(withdrawn.ok) << withdrawn.error;
  EXPECT_EQ(State(mine), "withdrawn");
}

TEST_F(Requests, AnAdminsRequestIsAnAdminsToDecline) {
  std::string dev = SeedDevice(ParsedOrg(org), "d1");
  Response filed =
      File(requester, {Item("device", "set", {{"device", S(dev)}, {"ring", S("early")}})});
  ASSERT_TRUE(filed.ok) << filed.error;
  std::string id = Str(filed, "id");
  Args decline{{"org", S(org)}, {"id", S(id)}, {"reason", S("not now")}};
  Response byTech = Call(tech, {Role::kTech}, "request", "decline", decline);
  EXPECT_EQ(byTech.error,
            fmt::format("refused by policy: request {} needs an Admin: an Admin declines it", id));
  Response byOwner = Call(owner, {Role::kOwner}, "request", "decline", decline);
  ASSERT_TRUE(byOwner.ok) << byOwner.error;
  EXPECT_EQ(State(id), "declined");
  EXPECT_EQ(Value(fmt::format("SELECT actor_role FROM request_events WHERE request_id = '{}' AND "
                              "to_state = 'declined'",
                              id)),
            "admin");
  Response again = Call(owner, {Role::kOwner}, "request", "decline", decline);
  EXPECT_EQ(again.error,
            fmt::format("refused by policy: request {} is declined: only a pending request is "
                        "decided",
                        id));
  Response events = Call(admin, {Role::kAdmin}, "request", "events", {{"org", S(org)}});
  ASSERT_TRUE(events.ok) << events.error;
  auto ev = json::Parse(events.result.text);
  ASSERT_TRUE(ev && ev->is_array());
  EXPECT_EQ(ev->as_array().size(), 2u);
}

// --- approval ----------------------------------------------------------------------

TEST_F(Requests, ApprovalIsRefusedBeforeAnythingIsWritten) {
  std::string dev = SeedDevice(ParsedOrg(org), "a1");
  std::string stranger = SeedDevice(ParsedOrg(org), "a2");
  std::vector<RequestItem> items{
      Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["web"])")}})};
  std::string id = Filed(items);
  ASSERT_FALSE(id.empty());
  Args base = ApproveArgs(id);
  const std::string hash = Hash(items);
  const int64_t events = Events(id);
  std::string upper = hash;
  std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return std::toupper(c); });

  auto with = [&](Args a, std::map<std::string, json::RawJson> more) {
    for (auto& [k, v] : more) a[k] = v;
    return a;
  };
  std::vector<RequestItem> intruding{
      Item("device", "set", {{"device", S(stranger)}, {"groups", J(R"(["web"])")}})};
  std::vector<RequestItem> many(21, items[0]);
  const std::string hashRefusal = fmt::format(
      "refused by policy: --hash isn't the hash of the item list you're approving ({}): read the "
      "request again",
      hash);
  struct Case {
    std::string name;
    Args args;
    std::string want;
  } cases[] = {
      {"upper case", with(base, {{"hash", S(upper)}}), hashRefusal},
      {"another hash", with(base, {{"hash", S(std::string(64, '0'))}}), hashRefusal},
      {"no targets",
       [&] {
         Args a = base;
         a.erase("targets");
         return a;
       }(),
       fmt::format("refused by policy: request {}'s target devices changed since you looked (or "
                   "--targets is missing): read it again (request show) and approve with its "
                   "targets_digest",
                   id)},
      {"an empty edit", with(base, {{"edit", J("[]")}}),
       "refused by policy: an edited request holds 1 to 20 items (it has 0)"},
      {"a long edit", with(base, {{"edit", J(ItemsJSON(many))}, {"hash", S(Hash(many))}}),
       "refused by policy: an edited request holds 1 to 20 items (it has 21)"},
      {"an edit naming another device",
       with(base, {{"edit", J(ItemsJSON(intruding))}, {"hash", S(Hash(intruding))}}),
       fmt::format("refused by policy: item 1 (device set) names device {}, which the request "
                   "doesn't: an edit keeps to the request's devices (file a new request for "
                   "others)",
                   stranger)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = Approve(tech, {Role::kTech}, c.args);
    EXPECT_EQ(r.error, c.want);
    EXPECT_EQ(r.code, "refused");
  }
  EXPECT_EQ(State(id), "pending");
  EXPECT_EQ(Events(id), events);
  EXPECT_EQ(Groups(dev), "{}");

  // A device changed after show: refused before any decision.
  Sql(fmt::format("UPDATE devices SET name = 'renamed' WHERE id = '{}'", dev));
  Response moved = Approve(tech, {Role::kTech}, base);
  EXPECT_EQ(moved.code, "refused") << moved.error;
  EXPECT_EQ(State(id), "pending");
  EXPECT_EQ(Events(id), events);

  // An edit equal to the filed list is no edit.
  Response same =
      Approve(tech, {Role::kTech}, with(ApproveArgs(id), {{"edit", J(ItemsJSON(items))}}));
  ASSERT_TRUE(same.ok) << same.error;
  EXPECT_EQ(Str(same, "state"), "approved");
  EXPECT_EQ(Str(same, "self_approved"), "false");
  EXPECT_EQ(Show(id).as_object().contains("final_items"), false);
  Response late = Approve(admin, {Role::kAdmin}, ApproveArgs(id));
  EXPECT_EQ(late.error,
            fmt::format("refused by policy: request {} is approved: only a pending request is "
                        "approved",
                        id));
}

TEST_F(Requests, TheSharedPathIsAllOrNothing) {
  std::string dev = SeedDevice(ParsedOrg(org), "s1");
  std::vector<RequestItem> items{
      Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["web"])")}}),
      Item("profile", "set", {{"name", S("webports")}, {"ports", S("80,443")}})};
  std::string id = Filed(items);
  ASSERT_FALSE(id.empty());
  const int64_t events = Events(id);

  // An edit whose second item fails as it runs: the first item's change goes too.
  std::vector<RequestItem> failing{items[0],
                                   Item("profile", "set", {{"name", S("bad")}, {"ports", S("x")}})};
  Args edit = ApproveArgs(id);
  edit["edit"] = J(ItemsJSON(failing));
  edit["hash"] = S(Hash(failing));
  Response failed = Approve(tech, {Role::kTech}, edit);
  EXPECT_TRUE(failed.error.starts_with("item 2 (profile set): ")) << failed.error;
  EXPECT_EQ(Groups(dev), "{}");
  EXPECT_EQ(State(id), "pending");
  EXPECT_EQ(Events(id), events);

  Response ok = Approve(tech, {Role::kTech}, ApproveArgs(id));
  ASSERT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(Str(ok, "results"), R"([{"ok":true},{"ok":true}])");
  EXPECT_EQ(Groups(dev), "{web}");
  EXPECT_EQ(State(id), "approved");
  // Every line written inside carries the request, the decision's included.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND detail->>'request' = '{}'",
                              org, id)),
            Value(fmt::format("SELECT string_agg(verb, ',' ORDER BY id) FROM audit WHERE org_id = "
                              "'{}' AND verb <> 'stepup' AND id > (SELECT max(id) FROM audit WHERE "
                              "org_id = '{}' AND verb = 'request.file' AND subject = '{}')",
                              org, org, id)));
  EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "request.approve", "detail->>'request'"), id);
}

TEST_F(Requests, TheAlonePathDecidesFirstAndPutsBackOnFailure) {
  std::atomic<bool> fail{false};
  StandIn("tech", "revoke", VerbRole::kTech, true, {orgArg, deviceArg},
          [&](const Context& ctx, Server&, Principal, const Args&) -> RunAnswer {
            if (!store::IsDryRun(ctx) && fail) return {.err = Fail(Error::New("the mint is down"))};
            return ok(Ok());
          });
  std::string dev = SeedDevice(ParsedOrg(org), "p1");
  Sql(fmt::format("UPDATE devices SET status = 'pending' WHERE id = '{}'", dev));

  // A failed item: approved, then back to pending with apply_failed.
  fail = true;
  std::string id = Filed({Item("tech", "revoke", {{"device", S(dev)}})});
  ASSERT_FALSE(id.empty());
  Response failed = Approve(tech, {Role::kTech}, ApproveArgs(id));
  EXPECT_EQ(failed.error, "item 1 (tech revoke): the mint is down");
  EXPECT_EQ(State(id), "pending");
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(to_state, ',' ORDER BY seq) FROM request_events "
                              "WHERE request_id = '{}'",
                              id)),
            "pending,approved,pending");
  EXPECT_EQ(stepup.AuditField(ParsedOrg(org), "request.apply_failed", "detail->>'error'"),
            "item 1 (tech revoke): the mint is down");

  // A target changed between the decision and the run.
  fail = false;
  before_run->Set(
      [&] { Sql(fmt::format("UPDATE devices SET name = 'moved' WHERE id = '{}'", dev)); });
  Response moved = Approve(tech, {Role::kTech}, ApproveArgs(id));
  EXPECT_EQ(moved.error,
            fmt::format("refused by policy: request {}'s target devices changed as it was "
                        "approved: read it again (request show)",
                        id));
  EXPECT_EQ(State(id), "pending");
  before_run->Set(nullptr);

  // The real "device approve", on its own, with the request on its audit line.
  std::string approveId = Filed({Item("device", "approve", {{"device", S(dev)}})});
  ASSERT_FALSE(approveId.empty());
  Response approved = Approve(admin, {Role::kAdmin}, ApproveArgs(approveId));
  ASSERT_TRUE(approved.ok) << approved.error;
  EXPECT_EQ(Value(fmt::format("SELECT status FROM devices WHERE id = '{}'", dev)), "active");
  EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM audit WHERE org_id = '{}' AND verb LIKE "
                              "'device.%' AND detail->>'request' = '{}'",
                              org, approveId)),
            "1");
}

TEST_F(Requests, AnOwnerApprovesWithAnAdminsStanding) {
  std::string dev = SeedDevice(ParsedOrg(org), "o1");
  std::string id = Filed({Item("device", "set", {{"device", S(dev)}, {"ring", S("early")}})});
  ASSERT_FALSE(id.empty());
  // A Tech passes the checks (the verb takes a Tech), then the item's own
  // Tech limits refuse it and the request stays pending.
  Response byTech = Approve(tech, {Role::kTech}, ApproveArgs(id));
  EXPECT_EQ(byTech.code, "refused") << byTech.error;
  EXPECT_EQ(State(id), "pending");
  Response byOwner = Approve(owner, {Role::kOwner}, ApproveArgs(id));
  ASSERT_TRUE(byOwner.ok) << byOwner.error;
  EXPECT_EQ(Value(fmt::format("SELECT actor_role FROM request_events WHERE request_id = '{}' AND "
                              "to_state = 'approved' ORDER BY seq DESC LIMIT 1",
                              id)),
            "admin");
  EXPECT_EQ(Value(fmt::format("SELECT ring FROM devices WHERE id = '{}'", dev)), "early");

  // An item whose verb needs an Admin: a Tech is refused at its approver check.
  Result<itemCheck> check =
      checkItem(api.server(), ctx, ParsedOrg(org), false, api.Caller(tech, {Role::kTech}),
                Item("org", "set", {{"key", S("dormant_after")}, {"value", J(R"("720h")")}}));
  ASSERT_TRUE(check) << check.error().text();
  Result<Principal> asTech = itemApprover(api.Caller(tech, {Role::kTech}), *check);
  ASSERT_FALSE(asTech);
  EXPECT_EQ(asTech.error().text(), "refused by policy: org set needs the admin role in this org");
  Result<Principal> asOwner = itemApprover(api.Caller(owner, {Role::kOwner}), *check);
  ASSERT_TRUE(asOwner);
  EXPECT_EQ(asOwner->Roles, std::vector<Role>{Role::kAdmin});
}

TEST_F(Requests, ATechApprovingTheirOwnRequestIsSelfApproved) {
  Response filed =
      File(tech, {Item("profile", "set", {{"name", S("own")}, {"ports", S("22")}})}, {Role::kTech});
  ASSERT_TRUE(filed.ok) << filed.error;
  Response r = Approve(tech, {Role::kTech}, ApproveArgs(Str(filed, "id")));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(Str(r, "self_approved"), "true");
}

// Two approvers at once: both pass the checks, one decision stands, and on
// the shared path the loser's item effects roll back with it.
TEST_F(Requests, TwoApproversAtOnce) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared" : "alone");
    std::string dev = SeedDevice(ParsedOrg(org), fmt::format("race{}", Serial()));
    Sql(fmt::format("UPDATE devices SET status = 'pending' WHERE id = '{}'", dev));
    std::vector<RequestItem> items =
        shared ? std::vector<RequestItem>{Item("rule", "add",
                                               {{"ports", S("8443")}, {"proto", S("tcp")}})}
               : std::vector<RequestItem>{Item("device", "approve", {{"device", S(dev)}})};
    std::string id = Filed(items);
    ASSERT_FALSE(id.empty());
    Args a = ApproveArgs(id);
    const int64_t rules = Count(fmt::format("FROM firewall_rules WHERE org_id = '{}'", org));
    std::latch both(2);
    std::atomic<int> arrived{0};
    before_run->Set([&] {
      ++arrived;
      both.arrive_and_wait();
    });
    Response r1, r2;
    if (shared) {
      std::thread t1([&] { r1 = Approve(tech, {Role::kTech}, a); });
      std::thread t2([&] { r2 = Approve(admin, {Role::kAdmin}, a); });
      t1.join();
      t2.join();
    } else {
      // On the alone path the decision comes first: only its winner reaches
      // the hook, so the barrier is passed by the test itself.
      std::thread t1([&] { r1 = Approve(tech, {Role::kTech}, a); });
      std::thread t2([&] { r2 = Approve(admin, {Role::kAdmin}, a); });
      while (arrived.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      if (arrived.load() == 1) both.count_down();
      t1.join();
      t2.join();
    }
    before_run->Set(nullptr);
    ASSERT_NE(r1.ok, r2.ok) << r1.error << " / " << r2.error;
    const Response& lost = r1.ok ? r2 : r1;
    const bool meanwhile = lost.error.find("changed meanwhile") != std::string::npos;
    const bool decided = lost.error.find("only a pending request is") != std::string::npos;
    EXPECT_TRUE(meanwhile || decided) << lost.error;
    EXPECT_EQ(State(id), "approved");
    EXPECT_EQ(Value(fmt::format("SELECT count(*) FROM request_events WHERE request_id = '{}' AND "
                                "to_state = 'approved'",
                                id)),
              "1");
    if (shared) {
      EXPECT_EQ(arrived.load(), 2);
      EXPECT_EQ(Count(fmt::format("FROM firewall_rules WHERE org_id = '{}'", org)), rules + 1);
    }
  }
}

// The whole road over the remote listener: signed envelopes, real step-ups.
TEST_F(Requests, OverTheRemoteListener) {
  Remote req = remote.SeedRemote("requester", "", org);
  Remote tch = remote.SeedRemote("tech", "", org);
  Remote adm = remote.SeedRemote("admin", "", org);
  Remote own = remote.SeedRemote("owner", "", org);
  std::string dev = SeedDevice(ParsedOrg(org), "remote1");
  auto call = [&](Remote& r, std::string verb, Args args) {
    return remote.SignedCall(r, verb, args);
  };
  auto file = [&](std::vector<RequestItem> items) {
    Response r = call(req, "request file",
                      {{"org", S(org)}, {"items", J(ItemsJSON(items))}, {"title", S("remote")}});
    EXPECT_TRUE(r.ok) << r.error;
    return Str(r, "id");
  };
  auto approveBy = [&](Remote& r, const std::string& id) {
    Response shown = call(r, "request show", {{"org", S(org)}, {"id", S(id)}});
    EXPECT_TRUE(shown.ok) << shown.error;
    Args a{{"org", S(org)}, {"id", S(id)}, {"hash", S(Str(shown, "items_hash"))}};
    if (std::string d = Str(shown, "targets_digest"); d != "<absent>") a["targets"] = S(d);
    return call(r, "request approve", a);
  };

  std::string byTech =
      file({Item("device", "set", {{"device", S(dev)}, {"groups", J(R"(["a"])")}})});
  Response t = approveBy(tch, byTech);
  ASSERT_TRUE(t.ok) << t.error;
  EXPECT_EQ(Groups(dev), "{a}");

  std::string byAdmin =
      file({Item("profile", "set", {{"name", S("remote")}, {"ports", S("8080")}})});
  Response a = approveBy(adm, byAdmin);
  ASSERT_TRUE(a.ok) << a.error;

  std::string byOwner = file({Item("device", "set", {{"device", S(dev)}, {"ring", S("late")}})});
  Response o = approveBy(own, byOwner);
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(Value(fmt::format("SELECT actor_role FROM request_events WHERE request_id = '{}' AND "
                              "to_state = 'approved'",
                              byOwner)),
            "admin");

  // An approval never rides a step-up it doesn't carry.
  std::string bare = file({Item("profile", "set", {{"name", S("bare")}, {"ports", S("1")}})});
  Response shown = call(tch, "request show", {{"org", S(org)}, {"id", S(bare)}});
  boost::json::object noProof = remote.VerbBody(
      tch, "request approve", {{"org", org}, {"id", bare}, {"hash", Str(shown, "items_hash")}});
  auto got = remote.PostRemote("/v1/admin/request/approve", remote.Sealed(tch.d, noProof));
  ASSERT_TRUE(got);
  EXPECT_EQ(remote.Answer(*got).code, "step_up") << got->body;
}

}  // namespace requests_test
}  // namespace korvel::adminapi
