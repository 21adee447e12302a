/*
 * Drives `korvel org setup` end to end against a fake control and checks the exit code, the JSON
 * answer and the order of the admin calls. The fixture turns each request into a key such as "org
 * register --approval", logs it in calls, then answers from a test's override or a built-in
 * default. A test sets state and answers, runs a plan through Setup(), then compares Steps(),
 * Error() and Calls(). Prover() goes before Setup() where a plan has to get past a passkey prompt.
 * What one run leaves in calls, answers and state carries over to the next run of the same test,
 * so loops reset what they compare.
 */
#include "cli/setup.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <map>

#include "approvalprompt/prompt.h"
#include "base/file.h"
#include "base/timefmt.h"
#include "cli/test_cli_fixture.h"
#include "protocol/envelope.h"

namespace korvel::cli {
namespace setup_test {

using testing::Reply;
using testing::Seen;

// One call the fake control saw: "noun verb", its arguments, its dry-run
// flag; the step-up route reads as "stepup".
struct Call {
  // The noun and verb joined by one space, such as "device approve"; Answer() builds its lookup
  // key from this.
  std::string verb;
  boost::json::object args;
  // Stays false when the body has no boolean "dry_run", so a request that leaves the flag out
  // counts as a real call.
  bool dry = false;
};

// Reads the verb from the path and the rest from the JSON body. The path must start with
// "/v1/admin/": that many characters are cut off without comparing them, and a shorter path would
// make substr throw.
Call callOf(const Seen& s) {
  Call c;
  std::string p = s.path.substr(std::string_view("/v1/admin/").size());
  // Escaped spaces are decoded first, then slashes become spaces, so "edge/site-node%20show" ends
  // as "edge site-node show". Without this a verb of several words would not match the keys the
  // tests use.
  for (size_t at; (at = p.find("%20")) != std::string::npos;) p.replace(at, 3, " ");
  std::replace(p.begin(), p.end(), '/', ' ');
  c.verb = p == "auth stepup" ? "stepup" : p;
  // The error_code overload keeps a malformed body from throwing inside the fake's handler. Such a
  // request still yields a Call with its verb, empty args and dry false, so it shows up in the
  // log.
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(s.body, ec);
  if (ec || !v.is_object()) return c;
  // A missing "args", or one that isn't an object, leaves args empty; the lookup of "approval" in
  // Answer() then simply finds nothing.
  if (const auto* a = v.as_object().if_contains("args"); a && a->is_object())
    c.args = a->as_object();
  if (const auto* d = v.as_object().if_contains("dry_run"); d && d->is_bool()) c.dry = d->as_bool();
  return c;
}

// A pending Owner approval as `approval list` shows it, expiring in an hour.
std::string Listing(std::string_view id) {
  // The same bytes feed the approval's hash and, base64 encoded, the detail, so the two agree.
  // Changing only one of them would make the listing contradict itself.
  const Bytes body = ToBytes(R"({"pv":1})");
  approvalprompt::View v;
  v.purpose = "owner-bind";
  // not_after is taken from the clock on each call, so a listing made late in a slow test still
  // has its full hour.
  v.approval = auth::OwnerApproval{.id = std::string(id),
                                   .org = "org_a",
                                   .kind = "anchor-use",
                                   .hashes = {protocol::BodyHash(body)},
                                   .not_after = Now() + std::chrono::hours(1)};
  v.detail = {fmt::format(R"({{"body":"{}"}})", StdB64Encode(body))};
  return fmt::format(R"({{"id":"{}","kind":"anchor-use","state":"pending","subject":{}}})", id,
                     json::Marshal(v));
}

// The id here must be one that the fake's `approval list` holds: the setup takes apr_1 from this
// answer, finds it in the listing and approves it. "ok" is false although the request was filed;
// the code "pending" tells it apart from a refusal.
constexpr std::string_view kPendingRegister =
    R"({"ok":false,"error":"pending approval: the Owner approves the registration","code":"pending","result":{"approval":{"id":"apr_1"}}})";
// Uses its own id, apr_2, so the approval of the DS can't be mixed up with that of the
// registration when both are listed.
constexpr std::string_view kPendingDS =
    R"({"ok":false,"error":"pending approval: the Owner approves the zone's DS","code":"pending","result":{"approval":{"id":"apr_2"}}})";

// The fixture that holds the fake control's script and log, plus the helpers that run the command
// and read its answer.
class CliOrgSetup : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The server has to exist before the profile, because the profile is made with its URL. The
    // handler captures this fixture, so it reads state and answers as they stand when a request
    // comes in.
    auto& api = API([this](const Seen& s) { return Answer(s); });
    profile = MakeProfile(api.URL());
  }
  // Logs the call before it picks an answer, so refused calls are in calls too. A test's override
  // wins over the defaults below, "me show" included.
  net::Response Answer(const Seen& s) {
    Call c = callOf(s);
    // The suffixes keep variants apart: the request "org register" and its finish "org register
    // --approval" get different answers. With both flags the order is fixed, " --approval" before
    // " --dry-run", and a key in answers must be spelled the same way.
    std::string key = c.verb;
    if (c.args.contains("approval")) key += " --approval";
    if (c.dry) key += " --dry-run";
    std::lock_guard lock(mu);
    calls.push_back(key);
    if (auto it = answers.find(key); it != answers.end()) return Reply(it->second);
    // org_b is listed first and is registered, so a setup that took the first entry instead of the
    // profile's org_a would see the wrong state. With state "unregistered", for example, it would
    // refuse to register an org that still needs it.
    if (key == "me show")
      return Reply(fmt::format(
          R"({{"ok":true,"result":{{"orgs":[{{"org":"org_b","registry_state":"registered"}},{{"org":"org_a","registry_state":"{}"}}]}}}})",
          state));
    if (key == "org register") return Reply(std::string(kPendingRegister));
    if (key == "org zone-ds") return Reply(std::string(kPendingDS));
    // Both approvals are listed whatever was requested before, so the setup has to pick by id.
    if (key == "approval list")
      return Reply(
          fmt::format(R"({{"ok":true,"result":[{},{}]}})", Listing("apr_1"), Listing("apr_2")));
    // Whatever has no override or default succeeds with an empty result. This covers writes such
    // as "device approve", "approval approve" and the finishes with --approval, and it means that
    // no write is asked for a step-up.
    return Reply(R"({"ok":true,"result":{}})");
  }
  // Writes the plan to one fixed path in the test's directory, so a later call replaces the
  // earlier plan. It uses EXPECT_TRUE because gtest's ASSERT macros return void and can't be used
  // in a function that returns a value.
  std::string Plan(const std::string& text) {
    std::string path = dir_ + "/plan.json";
    EXPECT_TRUE(WriteFileDurable(path, text));
    return path;
  }
  // Runs the command with --json and the fixture's profile. The words in more come last, after the
  // fixed flags, which is how a case adds --approval, --dry-run or --sso-token.
  testing::Outcome Setup(const std::string& plan, Words more = {}) {
    Words w{"org", "setup", "--plan", Plan(plan), "--profile", profile, "--json"};
    w.insert(w.end(), more.begin(), more.end());
    return testing::Exec(w);
  }
  // A prover that counts its prompts.
  void Prover() {
    // Replaces the command's source of passkey provers. The lambdas capture this fixture, so they
    // must not be called after the test has ended.
    proverSource() = [this](const cliprofile::Profile&, const std::string&, std::FILE*) {
      return adminclient::Prover(
          [this](const Context&,
                 const adminclient::StepUpTicket&) -> Result<adminclient::ProverAnswer> {
            // Counted when an assertion is really asked for. This can be lower than the answer's
            // passkey_prompts, which is worked out from the plan.
            ++prompts;
            return adminclient::ProverAnswer{{R"({"id":"cred"})"}, ""};
          });
    };
  }
  // Returns a copy made under the lock, so a comparison doesn't read the vector while the handler
  // appends to it.
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // Gives a null value for output that isn't JSON, which lets the helpers below check is_object()
  // instead of catching an exception.
  static boost::json::value Parsed(const std::string& out) {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(out, ec);
    return ec ? boost::json::value() : v;
  }
  // Each step as "name: status".
  static std::vector<std::string> Steps(const std::string& out) {
    std::vector<std::string> got;
    boost::json::value v = Parsed(out);
    // Refusals that come before the first step carry null steps and give an empty list here. An
    // answer that is an object must still have "result" with "steps", as at() throws on a missing
    // key.
    if (!v.is_object() || !v.at("result").at("steps").is_array()) return got;
    for (const auto& s : v.at("result").at("steps").as_array())
      got.push_back(fmt::format("{}: {}", std::string(s.at("step").as_string()),
                                std::string(s.at("status").as_string())));
    return got;
  }
  // Returns "" both for an answer without an error and for output that isn't a JSON object, so a
  // test that expects success also checks the exit code.
  static std::string Error(const std::string& out) {
    boost::json::value v = Parsed(out);
    if (!v.is_object() || !v.as_object().contains("error")) return "";
    return std::string(v.at("error").as_string());
  }

  // Guards calls and the lookup in answers while the fake's handler answers a request.
  std::mutex mu;
  std::vector<std::string> calls;
  // Overrides by call key, in the form Answer() builds. An entry stays until the test replaces it,
  // across several runs of Setup().
  std::map<std::string, std::string> answers;
  // The registry state that the default "me show" gives for org_a; an override of "me show" makes
  // it irrelevant.
  std::string state = "unregistered";
  std::string profile;
  int prompts = 0;
};

// Gives n quoted plan lines joined by commas, without the brackets, so the caller places them
// inside an array. Writes(2) gives "device approve --device d0","device approve --device d1".
std::string Writes(int n) {
  std::string out;
  for (int i = 0; i < n; ++i)
    out += fmt::format(R"({}"device approve --device d{}")", i ? "," : "", i);
  return out;
}

// Errors in the plan or the flags must be found locally. Each case ends with code 1, and the call
// log is checked once after all of them, so even a "me show" sent by one case would fail the test.
TEST_F(CliOrgSetup, RefusesBeforeAnyCall) {
  // An error that starts with "*" is compared as a prefix only, for the case where the rest of the
  // text comes from the JSON decoder. The batch cases sit one over the limit: 20 writes plus the
  // registration make 21, and after_register has 21 lines of its own.
  struct Case {
    std::string plan;
    Words more;
    std::string error;
  } cases[] = {
      {R"({"register":true,"writes":[],"extra":1})",
       {},
       R"(the plan: json: unknown field "extra")"},
      {R"({"register":"yes"})", {}, "*the plan: "},
      {R"({"writes":["device approve --device a"]})",
       {"--approval", "apr_9"},
       "--approval is the sign-up's registry request: the plan must register"},
      {R"({"publish_names":true})",
       {},
       "the plan publishes names without registering: publish_names needs register"},
      {R"({"writes":["device approve --device \"a b"]})",
       {},
       R"(writes: "device approve --device \"a b": an unclosed quote)"},
      {R"({"register":true,"after_register":["device approve --device a","org show"]})",
       {},
       R"(after_register: line 2 ("org show"): org show is a read: a batch is writes)"},
      {R"({"writes":["device approve"]})",
       {},
       R"(writes: line 1 ("device approve"): device approve: missing --device)"},
      {R"({})", {}, "the plan does nothing"},
      {R"({"register":false,"writes":[]})", {}, "the plan does nothing"},
      {R"({"register":true,"writes":[)" + Writes(20) + "]}",
       {},
       "a batch is at most 20 writes: split the plan"},
      {R"({"after_register":[)" + Writes(21) + "]}",
       {},
       "a batch is at most 20 writes: split the plan"},
      {R"({"writes":["device approve --device a","device approve --device b --org org_b"]})",
       {},
       "writes line 2 (device approve) names another org (org_b): a setup runs in the profile's "
       "org (org_a) only"},
      {R"({"register":true,"after_register":["korvel device approve --org org_z --device a"]})",
       {},
       "after_register line 1 (device approve) names another org (org_z): a setup runs in the "
       "profile's org (org_a) only"},
  };
  for (const Case& c : cases) {
    testing::Outcome o = Setup(c.plan, c.more);
    EXPECT_EQ(o.code, 1) << c.plan;
    std::string got = Error(o.out);
    // The "*" is a mark for this loop and is cut off before the comparison: "*the plan: " accepts
    // any error that begins with "the plan: ".
    if (c.error.starts_with("*")) {
      EXPECT_TRUE(got.starts_with(c.error.substr(1))) << got;
    } else {
      EXPECT_EQ(got, c.error) << c.plan;
    }
    EXPECT_EQ(Parsed(o.out).at("code").as_string(), "error") << o.out;
    // Null, not an empty array: the setup was refused before it had any steps to report.
    EXPECT_TRUE(Parsed(o.out).at("result").at("steps").is_null()) << o.out;
  }
  // Runs without --json, and the error still comes as a JSON answer that Error() can read. The
  // profile is given here, so the missing --plan alone is enough for this text.
  testing::Outcome noPlan = testing::Exec({"org", "setup", "--profile", profile});
  EXPECT_EQ(Error(noPlan.out),
            "korvel org setup needs --plan and a profile (--profile / KORVEL_PROFILE)");
  testing::Outcome flags = testing::Exec({"org", "setup", "--bogus"});
  EXPECT_EQ(flags.code, 1);
  EXPECT_EQ(flags.out, "") << "a flag error prints no answer";
  // Covers the runs above as well, since calls was never cleared.
  EXPECT_TRUE(Calls().empty()) << fmt::format("{}", fmt::join(Calls(), ", "));
}

// The upper edge of the batch limit: the registration takes one of the 20 places, so 19 writes
// still fit and 20 are refused.
TEST_F(CliOrgSetup, NineteenWritesAndTheRegistrationRunAsOneBatch) {
  Prover();
  testing::Outcome o = Setup(R"({"register":true,"writes":[)" + Writes(19) + "]}");
  EXPECT_EQ(o.code, 0) << o.out;
  boost::json::value v = Parsed(o.out);
  // One prompt for the batch, however many writes it has, and one for the Owner's approval of the
  // registration.
  EXPECT_EQ(v.at("result").at("passkey_prompts").as_int64(), 2);
  const auto& items = v.at("result").at("steps").as_array()[0].at("items").as_array();
  ASSERT_EQ(items.size(), 20u);
  // The registration goes first and ends as "pending", which does not stop the batch: the last
  // write, item 19, is still run.
  EXPECT_EQ(items[0].at("verb").as_string(), "org register");
  EXPECT_EQ(items[0].at("status").as_string(), "pending");
  EXPECT_EQ(items[19].at("status").as_string(), "done");
}

// Checks which plans fit which registry state. These refusals need the answer of "me show", so
// unlike plan errors they end with code 2 and "refused", but still before any step. The cases that
// pass use --dry-run, so no prover is needed.
TEST_F(CliOrgSetup, RegistryStateRefusals) {
  struct Case {
    std::string plan, state;
    Words more;
    std::string error;  // "" passes the check
  } cases[] = {
      {R"({"register":true})",
       "registered",
       {"--approval", "apr_9"},
       "--approval finishes the sign-up's pending registry request, and the org is registered: "
       "drop --approval"},
      {R"({"register":true})",
       "pending",
       {},
       "the org's registration request is pending: finish it (korvel approval list, approval "
       "approve --id <id>, org register --approval <id>) and drop register from the plan; don't "
       "run the plan again"},
      {R"({"register":true})",
       "registered",
       {},
       "the org is already registered: drop register from the plan"},
      {R"({"register":true})",
       "suspended",
       {},
       "the org is already suspended: drop register from the plan"},
      {R"({"after_register":["device approve --device a"]})",
       "pending",
       {},
       "after_register needs the org registered (it is pending): add register to the plan, or "
       "finish the registration first"},
      {R"({"register":true})", "unregistered", {"--dry-run"}, ""},
      {R"({"register":true})", "pending", {"--approval", "apr_9", "--dry-run"}, ""},
      {R"({"after_register":["device approve --device a"]})", "registered", {"--dry-run"}, ""},
  };
  for (const Case& c : cases) {
    // Set before the run, because the fake puts it into the "me show" answer when it is asked.
    state = c.state;
    testing::Outcome o = Setup(c.plan, c.more);
    if (c.error.empty()) {
      EXPECT_EQ(o.code, 0) << c.plan << " " << c.state << ": " << o.out;
      continue;
    }
    EXPECT_EQ(o.code, 2) << o.out;
    EXPECT_EQ(Parsed(o.out).at("code").as_string(), "refused");
    EXPECT_TRUE(Parsed(o.out).at("result").at("steps").is_null()) << o.out;
    EXPECT_EQ(Error(o.out), c.error);
  }
  // A plan of writes alone never asks for the state.
  calls.clear();
  // Besides the missing "me show", this shows that the dry run of the write is sent on its own.
  testing::Outcome writes = Setup(R"({"writes":["device approve --device a"]})", {"--dry-run"});
  EXPECT_EQ(writes.code, 0) << writes.out;
  EXPECT_EQ(Calls(), (std::vector<std::string>{"device approve --dry-run"}));

  // A failed "me show" is an error (code 1), not a refusal (code 2): the setup couldn't learn the
  // state, so it has nothing to judge the plan by.
  answers["me show"] = R"({"ok":false,"error":"no session","code":"session_expired"})";
  testing::Outcome failed = Setup(R"({"register":true})");
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(Error(failed.out), "me show: no session");
  // The org is listed but its state is empty. The setup stops here instead of taking that for
  // "unregistered" and filing a request.
  answers["me show"] = R"({"ok":true,"result":{"orgs":[{"org":"org_a","registry_state":""}]}})";
  EXPECT_EQ(Error(Setup(R"({"register":true})").out),
            "me show doesn't give the org's registry state (org_a)");
}

// Writes that support it are tried with their dry-run flag, while the others are only reported as
// "would_run" and never sent. The first part has a plan that passes, the second one with a refused
// write.
TEST_F(CliOrgSetup, ADryRunSendsOnlyDryRunWritesAndAsksNoPasskey) {
  Prover();
  // The after_register line also covers the parsing: the leading word "korvel" is dropped, and the
  // quotes keep 'b c' as one argument.
  const std::string plan =
      R"({"register":true,"writes":["device approve --device a","code create --kind device"],)"
      R"("after_register":["korvel device approve --device 'b c'"]})";
  testing::Outcome o = Setup(plan, {"--dry-run"});
  EXPECT_EQ(o.code, 0) << o.out;
  // Compares the start of the raw output, so the order of the keys is pinned too. The 3 prompts
  // are the first batch, the Owner's approval of the registration and the after_register batch.
  EXPECT_TRUE(o.out.starts_with(
      R"({"ok":true,"result":{"dry_run":true,"passkey_prompts":3,"publish_names":false,"steps":[)"))
      << o.out;
  EXPECT_EQ(Steps(o.out),
            (std::vector<std::string>{
                "the first batch: the registration request and the writes: would_run",
                "the Owner approves the registry statements (with the first NAT /64 when NAT "
                "allocations are on): would_run",
                "org register --approval: the finish (no prompt): would_run",
                "publish_names: no, the zone's DS waits until the org first needs a public name or "
                "certificate (korvel org zone-ds then: 2 prompts): not_planned",
                "after registration: would_run"}));
  boost::json::value v = Parsed(o.out);
  const auto& first = v.at("result").at("steps").as_array()[0].at("items").as_array();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0].at("status").as_string(), "would_run") << "org register isn't dry-run";
  EXPECT_EQ(first[1].at("status").as_string(), "dry_run_ok");
  EXPECT_EQ(first[2].at("status").as_string(), "would_run") << "code create takes no dry run";
  // Two device writes, one from each batch. "org register" and "code create" are missing because
  // they have no dry run.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"me show", "device approve --dry-run",
                                               "device approve --dry-run"}));
  // The prover is in place, so a prompt would have been counted; zero means that none was asked
  // for.
  EXPECT_EQ(prompts, 0);
  EXPECT_EQ(o.err.find("asks your passkey"), std::string::npos);

  // The log starts afresh, but prompts and the registry state carry on from the first part.
  calls.clear();
  answers["device approve --dry-run"] =
      R"({"ok":false,"error":"no such device","code":"not_found"})";
  // publish_names is on here, so the answer's step 3 is the zone's DS request instead of the
  // "not_planned" line.
  testing::Outcome refused =
      Setup(R"({"register":true,"publish_names":true,"writes":["device approve --device a"]})",
            {"--dry-run"});
  EXPECT_EQ(refused.code, 2) << refused.out;
  EXPECT_EQ(Error(refused.out), "a step is refused in its dry run: nothing was changed");
  EXPECT_EQ(Parsed(refused.out).at("result").at("passkey_prompts").as_int64(), 4)
      << "2 for the names, 1 for the batch, 1 for the registration";
  EXPECT_EQ(Parsed(refused.out).at("result").at("publish_names").as_bool(), true);
  // One refused write marks its whole step as refused, yet the later steps are still listed with
  // what they would do.
  EXPECT_EQ(Steps(refused.out)[0],
            "the first batch: the registration request and the writes: refused");
  EXPECT_EQ(Steps(refused.out)[3],
            "publish_names: yes, the org's names go public now. org zone-ds: the request (a "
            "step-up) and the Owner's approval of the DS (2 prompts), then the finish: would_run");
  EXPECT_EQ(Parsed(refused.out).at("result").at("steps").as_array()[0].at("error").as_string(),
            "no such device");
  // Holds for the refused run as well: apart from reading the state, nothing goes out without the
  // dry-run flag.
  for (const std::string& c : Calls()) EXPECT_TRUE(c == "me show" || c.ends_with("--dry-run")) << c;
}

// The full plan in order: the first batch, the approval and finish of the registration, the same
// for the DS, then after_register. The order matters because after_register needs the org
// registered, so it can't join the first batch.
TEST_F(CliOrgSetup, TheWholeRoadRegistersPublishesAndRunsAfterRegister) {
  Prover();
  testing::Outcome o =
      Setup(R"({"register":true,"publish_names":true,"writes":["device approve --device a"],)"
            R"("after_register":["device approve --device b","device approve --device c"]})");
  EXPECT_EQ(o.code, 0) << o.out;
  // 1 for the first batch, 1 for the registration's approval, 2 for the DS (request and approval)
  // and 1 for after_register.
  EXPECT_EQ(Parsed(o.out).at("result").at("passkey_prompts").as_int64(), 5);
  EXPECT_NE(o.err.find("This setup asks your passkey 5 times.\n"), std::string::npos) << o.err;
  EXPECT_EQ(
      Steps(o.out),
      (std::vector<std::string>{
          "the first batch: the registration request and the writes: done",
          "the Owner's approval of the registry statements, and the finish: done",
          "org zone-ds: the request: done", "the Owner's approval of the DS, and the finish: done",
          "after registration: done"}));
  // Each pending request is followed by a listing, the approval and the finish with --approval.
  // "me show" is asked once, at the start.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{"me show", "org register", "device approve", "approval list",
                                      "approval approve", "org register --approval", "org zone-ds",
                                      "approval list", "approval approve", "org zone-ds --approval",
                                      "device approve", "device approve"}));
  // The approvals' passkey assertions (the fake keeps the write window open).
  EXPECT_EQ(prompts, 2);
}

// With the sign-up's registry request the plan's register approves and
// finishes that request instead of filing another.
TEST_F(CliOrgSetup, TheSignupsRequestIsApprovedAndFinished) {
  // Needs state "pending": with the org already registered, --approval is refused, as
  // RegistryStateRefusals shows.
  Prover();
  state = "pending";
  // prompts is the number the answer announces. It is 2 with writes, for the batch and the
  // approval, although the prover is asked once in both cases because the fake demands no step-up
  // for writes.
  struct Case {
    std::string plan;
    int64_t prompts;
    std::vector<std::string> steps, calls;
  } cases[] = {
      {R"({"register":true})",
       1,
       {"the Owner's approval of the sign-up's registry request, and the finish: done"},
       {"me show", "approval list", "approval approve", "org register --approval"}},
      {R"({"register":true,"writes":["device approve --device a"]})",
       2,
       {"the first batch: the writes (the sign-up made the registration request): done",
        "the Owner's approval of the sign-up's registry request, and the finish: done"},
       {"me show", "device approve", "approval list", "approval approve",
        "org register --approval"}},
  };
  for (const Case& c : cases) {
    // Both the log and the counter are compared exactly below, so they start from zero for each
    // case.
    calls.clear();
    prompts = 0;
    testing::Outcome o = Setup(c.plan, {"--approval", "apr_1"});
    EXPECT_EQ(o.code, 0) << c.plan << ": " << o.out;
    EXPECT_EQ(Parsed(o.out).at("result").at("passkey_prompts").as_int64(), c.prompts) << c.plan;
    EXPECT_EQ(Steps(o.out), c.steps) << c.plan;
    // "org register" without --approval must not appear: it would file a second request. The
    // writes run before the approval.
    EXPECT_EQ(Calls(), c.calls) << c.plan;
    EXPECT_EQ(prompts, 1) << "the Owner's assertion over the sign-up's request";
  }
}

// A stopped run has to tell the user how to finish by hand, and the advice depends on how far it
// got. Each case makes one call fail or answer oddly, then compares the full error text and the
// last step.
TEST_F(CliOrgSetup, StopTextsSayWhatToRunByHand) {
  // The shared parts of the texts. kAfter belongs to cases whose plan has an after_register that
  // was not reached, and kAgain ends each text.
  constexpr std::string_view kStop =
      "the setup stopped at a step (see steps): what ran before it stays";
  constexpr std::string_view kAfter =
      "; then run after_register on its own or with `korvel batch run`";
  constexpr std::string_view kAgain = "; don't run the plan again";
  const std::string refused = R"({"ok":false,"error":"nope","code":"refused"})";
  const std::string full =
      R"({"register":true,"publish_names":true,"writes":["device approve --device a"],)"
      R"("after_register":["device approve --device b"]})";
  // answers is the override that stops the run. more is also what decides the registry state in
  // the loop: with extra words, here --approval, the org is "pending".
  struct Case {
    std::string name;
    std::map<std::string, std::string> answers;
    std::string plan;
    Words more;
    std::string error;
    std::string lastStep;  // "name: status: error"
  } cases[] = {
      {"a write of the first batch refused",
       {{"device approve", refused}},
       full,
       {},
       std::string(kStop) +
           "; the registration request is pending: approve it with `korvel approval approve --id "
           "apr_1`, finish with `korvel org register --approval apr_1`, and run the writes that "
           "didn't run (refused, not_run) on their own or with `korvel batch run`" +
           std::string(kAfter) + std::string(kAgain),
       "the first batch: the registration request and the writes: refused: device approve: nope"},
      {"the registration left no approval id",
       {{"org register", R"({"ok":false,"error":"waits","code":"pending"})"}},
       R"({"register":true})",
       {},
       std::string(kStop) + std::string(kAgain),
       "the Owner's approval of the registry statements, and the finish: refused: the request "
       "left no approval to approve"},
      {"approval approve refused",
       {{"approval approve", refused}},
       full,
       {},
       std::string(kStop) +
           "; approve it with `korvel approval approve --id apr_1`, then finish with `korvel org "
           "register --approval apr_1`" +
           std::string(kAfter) + std::string(kAgain),
       "the Owner's approval of the registry statements, and the finish: refused: approval "
       "approve: nope"},
      {"the finish refused",
       {{"org register --approval", refused}},
       R"({"register":true})",
       {},
       std::string(kStop) +
           "; it is approved: finish with `korvel org register --approval apr_1` (if that is "
           "refused, ask again with `korvel org register`)" +
           std::string(kAgain),
       "the Owner's approval of the registry statements, and the finish: refused: org register "
       "--approval: nope"},
      {"the zone-ds request not pending",
       {{"org zone-ds", R"({"ok":true,"result":{}})"}},
       full,
       {},
       std::string(kStop) +
           "; the org is registered: publish its names later with `korvel org zone-ds`" +
           std::string(kAfter) + std::string(kAgain),
       "org zone-ds: the request: done: "},
      {"an after_register line refused",
       {{"device approve", refused}},
       R"({"register":true,"after_register":["device approve --device b"]})",
       {},
       std::string(kStop) +
           "; run the after_register lines that didn't run (refused, not_run) on their own or "
           "with `korvel batch run`" +
           std::string(kAgain),
       "after registration: refused: device approve: nope"},
      {"the sign-up's request with a refused write",
       {{"device approve", refused}},
       R"({"register":true,"writes":["device approve --device a"]})",
       {"--approval", "apr_9"},
       std::string(kStop) +
           "; run the writes that didn't run (refused, not_run) on their own or with `korvel "
           "batch run`; the registration request is pending: approve it with `korvel approval "
           "approve --id apr_9`, finish with `korvel org register --approval apr_9`" +
           std::string(kAgain),
       "the first batch: the writes (the sign-up made the registration request): refused: device "
       "approve: nope"},
  };
  Prover();
  for (const Case& c : cases) {
    answers = c.answers;
    // A plan that registers without --approval needs "unregistered", one with --approval needs
    // "pending"; the wrong state would be refused before the first step.
    state = c.more.empty() ? "unregistered" : "pending";
    testing::Outcome o = Setup(c.plan, c.more);
    // A stopped run ends with code 2 even if its last step reads "done", as with the zone-ds
    // request that succeeds but leaves nothing to approve.
    EXPECT_EQ(o.code, 2) << c.name << ": " << o.out;
    EXPECT_EQ(Error(o.out), c.error) << c.name;
    boost::json::value v = Parsed(o.out);
    ASSERT_TRUE(v.is_object()) << c.name;
    const auto& steps = v.at("result").at("steps").as_array();
    ASSERT_FALSE(steps.empty()) << c.name;
    // The last reported step is the one where the run stopped. It may have no "error", and then
    // the text ends after the status, as in "org zone-ds: the request: done: ".
    const auto& last = steps.back().as_object();
    std::string err = last.contains("error") ? std::string(last.at("error").as_string()) : "";
    EXPECT_EQ(fmt::format("{}: {}: {}", std::string(last.at("step").as_string()),
                          std::string(last.at("status").as_string()), err),
              c.lastStep)
        << c.name;
    // A stopped run doesn't give the planned number of prompts, since not all of them were asked.
    EXPECT_FALSE(v.at("result").as_object().contains("passkey_prompts")) << c.name;
  }
}

// Prover() is left out on purpose. The state is read first and the passkey is looked for
// afterwards, so one signed call has been made when the command gives up, and its counter must not
// be lost.
TEST_F(CliOrgSetup, WithoutAPasskeyItStopsAndStillKeepsTheCounter) {
  Result<cliprofile::Profile> before = cliprofile::Load(profile);
  ASSERT_TRUE(before);
  testing::Outcome o = Setup(R"({"register":true})");
  EXPECT_EQ(o.code, 1) << o.out;
  EXPECT_EQ(Error(o.out),
            "the profile has no passkey to answer the prompts (korvel login on this computer)");
  // The registration must not be sent when its approval couldn't be answered.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"me show"}));
  Result<cliprofile::Profile> after = cliprofile::Load(profile);
  ASSERT_TRUE(after);
  // Loaded again from disk, so this compares what the command stored and not a value in memory.
  EXPECT_GT(after->Ctr, before->Ctr) << "the counter me show used is kept";
}

// The counter every signed call used is stored back whichever way the
// command ends after the client was made.
TEST_F(CliOrgSetup, EveryWayOutKeepsTheCounter) {
  Prover();
  // Covers a refusal, a dry run, a stop in the middle and a success, which leave the command at
  // different points. The expected code shows that the run took the way its name says.
  struct Case {
    std::string name, plan, state;
    Words more;
    std::map<std::string, std::string> answers;
    int code;
  } cases[] = {
      {"a registry-state refusal", R"({"register":true})", "registered", {}, {}, 2},
      {"a dry run",
       R"({"register":true,"writes":["device approve --device a"]})",
       "unregistered",
       {"--dry-run"},
       {},
       0},
      {"a stopped run",
       R"({"writes":["device approve --device a"]})",
       "unregistered",
       {},
       {{"device approve", R"({"ok":false,"error":"nope","code":"refused"})"}},
       2},
      {"a finished run", R"({"register":true})", "unregistered", {}, {}, 0},
  };
  for (const Case& c : cases) {
    state = c.state;
    // Replaces the whole map, so the refusal of the stopped run doesn't reach the finished run
    // after it.
    answers = c.answers;
    Result<cliprofile::Profile> before = cliprofile::Load(profile);
    ASSERT_TRUE(before);
    testing::Outcome o = Setup(c.plan, c.more);
    EXPECT_EQ(o.code, c.code) << c.name << ": " << o.out;
    Result<cliprofile::Profile> after = cliprofile::Load(profile);
    ASSERT_TRUE(after);
    EXPECT_GT(after->Ctr, before->Ctr) << c.name;
  }
}

// Shows that "@path" stands for the file's content: the fake accepts a request only if its body
// carries the text from the file, not the path.
TEST_F(CliOrgSetup, TheSSOTokenIsReadFromAnAtFile) {
  Prover();
  const std::string token = dir_ + "/token";
  ASSERT_TRUE(WriteFileDurable(token, "tok-from-file"));
  auto& api = *api_;
  // Takes the place of Answer(), so neither answers nor the defaults apply here. It still logs
  // under mu, in a block of its own so that the lock is released before the reply is built.
  api.SetAnswer([this](const Seen& s) {
    Call c = callOf(s);
    {
      std::lock_guard lock(mu);
      calls.push_back(c.verb);
    }
    if (s.body.find(R"("sso_token":"tok-from-file")") != std::string::npos)
      return Reply(R"({"ok":true,"result":{}})");
    // Each request without the token is told to step up, with window_sso set. A command that
    // failed to send the token would not get its write through.
    return Reply(R"({"ok":false,"error":"step up","code":"step_up","result":{"window_sso":true}})");
  });
  testing::Outcome o =
      Setup(R"({"writes":["device approve --device a"]})", {"--sso-token", "@" + token});
  EXPECT_EQ(o.code, 0) << o.out;
  EXPECT_EQ(
      Steps(o.out),
      (std::vector<std::string>{"the first batch: the registration request and the writes: done"}));
  EXPECT_EQ(prompts, 0) << "the write window took the token, no passkey";
  // The file doesn't exist, so the command ends with code 1, and the error has to contain the
  // file's name.
  testing::Outcome missing =
      Setup(R"({"writes":["device approve --device a"]})", {"--sso-token", "@" + dir_ + "/none"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(Error(missing.out).find("none"), std::string::npos) << missing.out;
}

}  // namespace setup_test
}  // namespace korvel::cli
