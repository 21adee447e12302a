// Test-only: the admin part of a people fixture (AdminPart): an admin
// Server over the fixture's core (a migrated database, people with
// passkeys, approved admin devices and sessions), built at its first use
// from dependencies a test may change before, with verbs added through
// Extra that drive the dispatcher: writes that count their runs and answer
// secrets, one that fails with the error its arguments name, one waiting
// for an approval, an operator-only one and the write-window setter.
// Callers build principals from seeded sessions. AdminFixture is the
// people fixture holding it beside the step-up parts.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/server.h"
#include "adminapi/verbs.h"
#include "adminclient/wire.h"
#include "base/test_ids.h"
#include "bugreport/errors.h"
#include "core/identity/actor_role.h"
#include "core/org/orgs.h"
#include "core/ports/testing/integrations.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/stepup.h"
#include "core/stepup/test_stepup_fixture.h"
#include "grants/errors.h"
#include "store/conn.h"
#include "store/store.h"

namespace korvel::adminapi::testing {

// A JSON value as the raw argument text.
inline json::RawJson J(std::string_view text) { return json::RawJson{std::string(text)}; }
inline json::RawJson S(std::string_view text) { return json::RawJson{json::Marshal(text)}; }

class AdminPart {
 public:
  using Sess = core::testing::Sess;

  AdminPart(core::testing::PeopleFixture& w, core::testing::StepUpPart& stepup)
      : w_(w), stepup_(stepup), deps_{.Core = w.core} {}

  // The server's verbs, and notices recorded.
  void SetUp() {
    deps_.Extra = TestVerbs();
    core::ports::testing::FakeIntegrations(w_.core).Notify =
        [this](const Context&, const OrgID& org, std::string_view kind, std::string_view msg) {
          std::lock_guard l(mu);
          notices.push_back(fmt::format("{} {} {}", org.Text(), kind, msg));
        };
  }

  // A verb and its arguments, a row of a table of calls.
  struct VerbCall {
    std::string noun, verb;
    adminclient::Args args;
  };
  // Each call, made by the operator with an --org that starts as an org id
  // but isn't of the form, gets the store's refusal of such an id.
  void ExpectMalformedOrgsRefused(std::span<VerbCall> calls) {
    for (const std::string& bad :
         std::vector<std::string>{"org_", "org_a-b", "org_" + std::string(65, 'a')}) {
      for (VerbCall& c : calls) {
        SCOPED_TRACE(c.noun + " " + c.verb + " " + bad);
        c.args["org"] = S(bad);
        adminclient::Response r =
            Do(server(), w_.ctx, Operator(), c.noun, c.verb, {.args = c.args});
        ASSERT_FALSE(r.ok);
        EXPECT_EQ(r.error, "store: an org id is required");
      }
    }
  }

  // Runs of a counting verb so far, by its key.
  int Runs(const std::string& key) {
    std::lock_guard l(mu);
    return runs[key];
  }

  // The verbs the tests call, all of noun "test" but one.
  std::vector<Verb> TestVerbs() {
    // Counts its run and answers secrets at the top and one level down,
    // the run number and the actor role in its context. "slow" holds the
    // run for a moment (to overlap concurrent calls).
    auto counting = [this](const Context& ctx, Server&, Principal p, const adminclient::Args& a) {
      std::string key;
      int n = 0;
      if (adminclient::Has(a, "slow")) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      // "tx" runs an instance transaction, as every real write does.
      if (adminclient::Has(a, "tx")) {
        if (Status st = w_.core.DB->InInstance(ctx, [](store::Tx&) { return Ok(); }); !st)
          return RunAnswer{.err = st};
      }
      {
        std::lock_guard l(mu);
        key = adminclient::Str(a, "verb_key");
        n = ++runs[key];
        seen_hash = p.ArgsHash;
      }
      const core::CallerRole* role = core::ActorRole(ctx);
      boost::json::object o{{"code", fmt::format("secret-{}", n)},
                            {"link", "https://join.example/x"},
                            {"run", n},
                            {"role", role ? role->Name() : "<none>"},
                            {"dry", store::IsDryRun(ctx)},
                            {"window", core::WindowOf(ctx) != nullptr},
                            {"nested", boost::json::object{{"code", "kept"}}}};
      if (adminclient::Has(a, "fail")) return RunAnswer{.err = Fail(core::Refusef("told to fail"))};
      return RunAnswer{.answer = std::move(o), .err = Ok()};
    };
    // The counting verbs tell their own key to the run through "verb_key".
    auto keyed = [counting](std::string key) {
      return [counting, key](const Context& ctx, Server& s, Principal p, adminclient::Args a) {
        a["verb_key"] = S(key);
        return counting(ctx, s, std::move(p), a);
      };
    };
    auto write = [&](std::string verb, VerbRole role, std::string exempt, bool batch,
                     std::vector<adminclient::Arg> args) {
      Verb v{.noun = "test",
             .verb = verb,
             .help = "a test write",
             .args = std::move(args),
             .write = true,
             .dry_run = true,
             .role = role,
             .step_up_exempt = std::move(exempt),
             .batch = batch};
      v.Run = keyed("test " + verb);
      return v;
    };
    std::vector<Verb> out;
    out.push_back(write("quick", VerbRole::kAdmin, "a test write needs none", false, {orgArg}));
    out.push_back(write("quick2", VerbRole::kAdmin, "a test write needs none", false, {orgArg}));
    out.push_back(write("stepped", VerbRole::kAdmin, "", true, {orgArg}));
    out.push_back(write("unbatched", VerbRole::kAdmin, "", false, {orgArg}));
    out.push_back(write("owner", VerbRole::kOwner, "a test write needs none", false, {orgArg}));
    out.push_back(write("orgless", VerbRole::kAdmin, "", true, {}));
    Verb nodry = write("nodry", VerbRole::kAdmin, "", false, {orgArg});
    nodry.dry_run = false;
    out.push_back(nodry);
    Verb need = write("need", VerbRole::kViewer, "", false,
                      {orgArg, {.name = "name", .type = "string", .required = true, .help = "x"}});
    out.push_back(need);
    Verb halt = write("halt", VerbRole::kOperator, "", false, {orgArg});
    halt.OperatorWhy = "it stops every org";
    out.push_back(halt);
    Verb haltAll = write("haltall", VerbRole::kOperator, "", false, {});  // no org argument
    out.push_back(haltAll);
    Verb boot = write("boot", VerbRole::kViewer, "a first bind needs none", false, {orgArg});
    boot.bootstrap = true;
    out.push_back(boot);
    // Exempt from the org-state check by its key.
    Verb del = write("delete", VerbRole::kAdmin, "a test write needs none", false, {orgArg});
    del.noun = "org";
    del.Run = keyed("org delete");
    out.push_back(del);
    Verb read{.noun = "test",
              .verb = "read",
              .help = "a test read",
              .args = {orgArg},
              .role = VerbRole::kViewer};
    read.Run = keyed("test read");
    out.push_back(read);

    // Fails with the error "err" names; "pending" also answers its record.
    Verb fail{.noun = "test",
              .verb = "fail",
              .help = "fails as told",
              .args = {orgArg, {.name = "err", .type = "string", .help = "the error"}},
              .write = true,
              .role = VerbRole::kAdmin,
              .step_up_exempt = "a test write needs none"};
    fail.Run = [](const Context&, Server&, Principal, const adminclient::Args& a) -> RunAnswer {
      std::string name = adminclient::Str(a, "err");
      if (name == "pending")
        return {.answer = boost::json::object{{"approval", "apr_1"}},
                .err = Fail(Error::Wrap(core::kErrPendingApproval, "the Owner approves"))};
      return {.err = Fail(Errors().at(name))};
    };
    out.push_back(fail);

    Verb window{.noun = "test",
                .verb = "window",
                .help = "sets write_window",
                .args = {orgArg},
                .write = true,
                .dry_run = true,
                .role = VerbRole::kAdmin,
                .step_up_exempt = "a test write needs none"};
    window.Run = [](const Context& ctx, Server& s, Principal p, const adminclient::Args& a) {
      Result<OrgID> org =
          p.Operator ? core::storeOrg(adminclient::Str(a, "org")) : core::storeOrg(p.Org);
      if (!org) return RunAnswer{.err = Fail(org.error())};
      return ok(setWriteWindow(s, ctx, *org, "write_window", a, p));
    };
    out.push_back(window);
    return out;
  }

  // The errors "test fail" answers, by name: each code's sentinel, wrapped
  // as callers wrap them.
  static const std::map<std::string, Error>& Errors() {
    static const std::map<std::string, Error> m = {
        {"step_up", Error::Wrap(core::kErrStepUpRequired, "test needs one")},
        {"not_enabled", core::kErrBugsOff},
        {"secret_found", Error::Prefix("intake", bugreport::kErrReportSecret)},
        {"statement_too_old", Error::Wrap(core::kErrStatementTooOld, "renew it")},
        {"statement_refused", Error::Wrap(core::kErrStatementRefused, "not carried")},
        {"refused", core::Refusef("no, {}", "thanks")},
        {"not_found", Error::Wrap(core::kErrNotFound, "org org_x")},
        {"no_rows", Error::Prefix("get device", store::kErrNoRows)},
        {"no_such_org", store::kErrNoSuchOrg},
        {"name_taken", Error::Wrap(core::kErrNameTaken, "site hq")},
        {"conflict", Error::Wrap(core::kErrConflict, "version moved")},
        {"doc_refused", Error::Wrap(grants::kErrDocRefused, "prev mismatch")},
        {"busy", core::kErrBusy},
        {"plain", Error::New("disk on fire")},
    };
    return m;
  }

  // A session caller as the remote authentication builds it.
  static Principal Caller(const Sess& s, std::vector<Role> roles) {
    return Principal{.Device = ParsedKey(s.kid),
                     .Org = ParsedOrg(s.org),
                     .User = ParsedPerson(s.user),
                     .Roles = std::move(roles),
                     .DeviceApproved = true,
                     .Home = ParsedOrg(s.org),
                     .Session = s.token};
  }
  static Principal Operator() { return Principal{.Operator = true}; }

  adminclient::Response Call(const Principal& p, std::string_view verb, adminclient::Args args,
                             std::string key = "", bool dry = false) {
    return Do(server(), w_.ctx, p, "test", verb,
              {.args = std::move(args), .idempotency_key = std::move(key), .dry_run = dry});
  }

  // A step-up proof for one write of verb with these arguments (as sent).
  protocol::StepUpProof ProofFor(const Sess& s, std::string_view verb,
                                 const adminclient::Args& args) {
    Result<core::StepUpTicket> t =
        core::IssueStepUp(w_.core, w_.ctx, s.token, ParsedKey(s.kid), ParsedOrg(s.org),
                          {.verb = verb, .args_hash = adminclient::ArgsHash(args)}, "a test write");
    EXPECT_TRUE(t) << t.error().text();
    if (!t) return {};
    return {.ticket = t->Ticket, .assertion = {stepup_.Sign(s, *t)}};
  }

  // Opens the session's write window: its passkey was used 5 minutes ago.
  void OpenWindow(const Sess& s) {
    w_.Sql(fmt::format(
        "UPDATE sessions SET passkey_at = '{}', passkey_cred = decode('{}', 'base64') WHERE id = "
        "'{}'",
        FormatRFC3339Nano(w_.now - std::chrono::minutes(5)),
        StdB64Encode(stepup_.authn.at(s.user)->credential_id()), core::SessionID(s.token)));
  }

  // The member of an answer's result, as JSON text.
  static std::string Member(const adminclient::Response& r, std::string_view name) {
    Result<boost::json::value> v = json::Parse(r.result.text);
    if (!v || !v->is_object()) return "<no object>";
    const boost::json::value* m = v->as_object().if_contains(name);
    return m ? json::Marshal(*m) : "<absent>";
  }

  // The idempotency records of the org's callers (the suite shares one
  // database).
  int64_t Records(const OrgID& org) {
    return w_.Count(
        fmt::format("FROM admin_idempotency WHERE split_part(key, '|', 2) = '{}'", org.Text()));
  }

  // What the server is built from: a test changes it before the server's
  // first use, never after.
  ServerDeps& Deps() {
    EXPECT_FALSE(built_.load()) << "the admin server is built already: set its dependencies first";
    return deps_;
  }
  // The server over the fixture's core, built from Deps at its first use.
  Server& server() {
    std::call_once(once_, [this] {
      server_.emplace(deps_);
      built_ = true;
    });
    return *server_;
  }

  std::mutex mu;
  std::map<std::string, int> runs;   // guarded by mu
  std::string seen_hash;             // the last run's ArgsHash, guarded by mu
  std::vector<std::string> notices;  // guarded by mu

 private:
  core::testing::PeopleFixture& w_;
  core::testing::StepUpPart& stepup_;
  ServerDeps deps_;
  std::once_flag once_;
  std::atomic<bool> built_{false};
  std::optional<Server> server_;
};

// The people fixture with the step-up parts and the admin part.
class AdminFixture : public core::testing::PeopleFixture {
 protected:
  using Sess = core::testing::Sess;

  void SetUp() override { SetUpWith(sso, access, api); }

  core::testing::SsoPart sso{*this};
  core::testing::AccessPart access{*this};
  core::testing::StepUpPart stepup{*this, sso, access};
  AdminPart api{*this, stepup};
};

}  // namespace korvel::adminapi::testing
