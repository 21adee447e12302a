/*
 * Turns a setup plan into a fixed sequence: a first batch of writes, the approval and finish of
 * the registration, the publishing of names, then the lines that need a registered org.
 * runOrgSetup checks the flags, the plan and the org's registry state, then hands one plannedRun
 * either to dryRun or to stepRun, so both work from the same lists. Each step taken is appended to
 * a list of setupStep records, and every answer after flag parsing carries that list. The sequence
 * stops at the first step that fails; nothing is rolled back, so the stop text has to tell the
 * user how to go on by hand.
 */
#include "cli/setup.h"

#include <fmt/format.h>

#include <boost/json.hpp>

#include "base/file.h"
#include "base/gotext.h"
#include "base/registry_state.h"
#include "base/timefmt.h"
#include "cli/answer.h"
#include "cli/batch.h"
#include "cli/describe.h"
#include "cli/joincard.h"
#include "cli/owner_rotate.h"
#include "cli/profile.h"
#include "cli/stepup_batches.h"

namespace korvel::cli {
namespace orgsetup {

using adminclient::BatchItem;
using adminclient::BatchResult;

// These names go into the answer's "step" field as they stand, and setup_control_test.cc compares
// some of them word for word: a changed name changes the output.
constexpr std::string_view kFirstStep = "the first batch: the registration request and the writes";
constexpr std::string_view kFirstStepApproved =
    "the first batch: the writes (the sign-up made the registration request)";
constexpr std::string_view kAfterStep = "after registration";
constexpr std::string_view kZoneStep = "org zone-ds: the request";
constexpr std::string_view kRegisterApprovalStep =
    "the Owner's approval of the registry statements, and the finish";
constexpr std::string_view kSignupApprovalStep =
    "the Owner's approval of the sign-up's registry request, and the finish";
constexpr std::string_view kDSApprovalStep = "the Owner's approval of the DS, and the finish";
constexpr std::string_view kBatchRunHint =
    "run the writes that didn't run (refused, not_run) on their own or with `korvel batch run`";
constexpr std::string_view kAfterRunHint =
    "run the after_register lines that didn't run (refused, not_run) on their own or with "
    "`korvel batch run`";

// The two batches as they will be sent. plan and approval are references to locals of runOrgSetup,
// so a plannedRun must not outlive that call.
struct plannedRun {
  const setupPlan& plan;
  const std::string& approval;  // --approval
  // When the plan registers without --approval, first[0] is "org register" and the plan's writes
  // follow it. stepRun reads the registration's answer from that position.
  std::vector<BatchItem> first, after;
};

// The items of one step before anything is sent: each "would_run".
std::vector<BatchResult> wouldRun(const std::vector<BatchItem>& items) {
  std::vector<BatchResult> out;
  // Result numbers start at 1: items[0] is reported as item 1.
  for (size_t i = 0; i < items.size(); ++i)
    out.push_back({static_cast<int64_t>(i + 1), items[i].verb, "would_run", std::nullopt});
  return out;
}

// Cuts at the first blank: "org zone-ds" gives "org" and "zone-ds". A verb with no blank comes
// back whole, with an empty second part.
std::pair<std::string, std::string> split(const std::string& verb) {
  size_t blank = verb.find(' ');
  if (blank == std::string::npos) return {verb, ""};
  return {verb.substr(0, blank), verb.substr(blank + 1)};
}

// The dry run of one batch: each write whose verb takes a dry run (org
// register excepted) is sent once with the flag and no step-up.
setupStep dryStep(const Context& ctx, adminclient::Client& client, std::string name,
                  const std::vector<BatchItem>& items) {
  // wouldRun makes one result per item in the same order, so s.items[i] belongs to items[i]
  // throughout the loop.
  setupStep s{std::move(name), "would_run", "", wouldRun(items)};
  for (size_t i = 0; i < items.size(); ++i) {
    // The registration stays "would_run": it is not sent, even as a dry run.
    if (items[i].verb == "org register") continue;
    auto [noun, verb] = split(items[i].verb);
    const adminapi::Verb* v = lookupVerb(noun, verb);
    // A verb that isn't found, or that has no dry run, must not be sent, because the call could
    // then change something. Its result stays "would_run" too.
    if (!v || !v->dry_run) continue;
    Result<adminclient::Answer> got =
        client.Call(ctx, noun, verb, adminclient::Request{items[i].args, "", true, ""});
    if (!got) {
      // The loop goes on after a refusal, so one dry run shows every line that fails. s.error is
      // overwritten each time: with items 2 and 4 refused it holds the text of item 4, while the
      // item statuses show both.
      s.items[i].status = adminclient::kBatchRefused;
      s.status = adminclient::kBatchRefused;
      s.error = got.error().text();
      continue;
    }
    s.items[i].response = got->resp;
    if (got->resp.ok) {
      s.items[i].status = "dry_run_ok";
      continue;
    }
    s.items[i].status = adminclient::kBatchRefused;
    s.status = adminclient::kBatchRefused;
    s.error = got->resp.error;
  }
  return s;
}

// The step of a batch that was sent.
setupStep sentStep(std::string name, SentBatch sent) {
  // Starts as done and is lowered to refused below. The results are kept even when the batch as a
  // whole returned an error, so the caller can still see what became of each item.
  setupStep s{std::move(name), std::string(adminclient::kBatchDone), "", std::move(sent.results)};
  if (sent.error) {
    s.status = adminclient::kBatchRefused;
    s.error = sent.error->text();
    return s;
  }
  bool named = false;
  for (const BatchResult& r : s.items) {
    // A pending item is no failure: a batch whose registration waits for approval and whose writes
    // are done still counts as done.
    if (r.status != adminclient::kBatchRefused && r.status != adminclient::kBatchNotRun) continue;
    s.status = adminclient::kBatchRefused;
    // The error text comes from the first failed item that has a response. If none has one, the
    // step is refused with an empty error and the item statuses tell the rest.
    if (!named && r.response) {
      s.error = fmt::format("{}: {}", r.verb, r.response->error);
      named = true;
    }
  }
  return s;
}

// The answer record: the result's keys in sorted order.
Response answerWith(bool ok, std::string error, std::string code,
                    const std::vector<setupStep>& steps, std::optional<int64_t> prompts,
                    std::optional<bool> dry_publish) {
  // dry_publish does two jobs: being set marks the answer as a dry run, and its value is written
  // as publish_names. A real run passes nullopt, so both keys are left out. The sorted order is
  // made by the order of the calls here, so a new key has to go in at its place.
  json::Writer w;
  w.BeginObject();
  if (dry_publish) {
    w.Key("dry_run");
    w.Bool(true);
  }
  if (prompts) {
    w.Key("passkey_prompts");
    w.Raw(std::to_string(*prompts));
  }
  if (dry_publish) {
    w.Key("publish_names");
    w.Bool(*dry_publish);
  }
  w.Key("steps");
  // An empty list is written as null, the same form runOrgSetup gives when it ends before the
  // first step.
  w.Raw(steps.empty() ? "null" : json::Marshal(steps));
  w.EndObject();
  Response r;
  r.ok = ok;
  r.result = json::RawJson{w.Take()};
  r.error = std::move(error);
  r.code = std::move(code);
  return r;
}

// The run of the steps, with what a stop must say.
class stepRun {
 public:
  stepRun(const Context& ctx, adminclient::Client& client, const cliprofile::Profile& p,
          const adminclient::Prover& prover, const plannedRun& plan)
      : ctx_(ctx), client_(client), p_(p), prover_(prover), plan_(plan) {}

  // The whole run: the answer.
  Response Run(int64_t prompts) {
    const setupPlan& plan = plan_.plan;
    const bool withApproval = !plan_.approval.empty();
    if (!plan_.first.empty()) {
      // The reference from Add is good until the next Add, which may reallocate steps_. Approval
      // adds a step of its own, so s must not be used after calling it.
      setupStep& s = Add(
          sentStep(std::string(withApproval ? kFirstStepApproved : kFirstStep), Send(plan_.first)));
      if (!FirstPassed(s)) return Stop(FirstHint(s), true);
    }
    // With --approval the request already exists, so this branch and the next exclude each other.
    // Here first holds at least "org register", which means the batch above ran and steps_[0] is
    // its step.
    if (plan.register_ && !withApproval) {
      std::optional<adminclient::Response> reg;
      // A copy, so that what Approval reads doesn't depend on steps_ staying in place. If the
      // batch gave no results, reg stays empty and Approval records that there is nothing to
      // approve.
      if (!steps_[0].items.empty()) reg = steps_[0].items[0].response;
      if (auto h = Approval(kRegisterApprovalStep, "register", reg)) return Stop(*h, true);
    }
    if (withApproval) {
      adminclient::Response given;
      // Wraps the given id in the shape of a registration answer, {"approval_id":"<id>"}, so
      // Approval handles both origins of the request in the same way.
      given.result = json::RawJson{R"({"approval_id":)" + json::Marshal(plan_.approval) + "}"};
      if (auto h = Approval(kSignupApprovalStep, "register", given)) return Stop(*h, true);
    }
    if (plan.publish_names) {
      // Goes out as a batch of one, after the registration is finished. The item has to be
      // pending, since the next step approves what it left; any other status, done included, stops
      // here.
      setupStep& s = Add(sentStep(std::string(kZoneStep), Send({BatchItem{"org zone-ds", {}}})));
      if (s.items.size() != 1 || s.items[0].status != adminclient::kBatchPending)
        return Stop("the org is registered: publish its names later with `korvel org zone-ds`",
                    true);
      std::optional<adminclient::Response> ds = s.items[0].response;
      if (auto h = Approval(kDSApprovalStep, "zone-ds", ds)) return Stop(*h, true);
    }
    if (!plan_.after.empty()) {
      // These lines come last because they need the org registered. The stop passes false because
      // its hint already covers the lines of this batch.
      setupStep& s = Add(sentStep(std::string(kAfterStep), Send(plan_.after)));
      if (s.status != adminclient::kBatchDone) return Stop(std::string(kAfterRunHint), false);
    }
    // prompts is the number worked out from the plan before the run, not a tally of the prompts
    // answered.
    return answerWith(true, "", "", steps_, prompts, std::nullopt);
  }

 private:
  setupStep& Add(setupStep s) {
    steps_.push_back(std::move(s));
    return steps_.back();
  }
  SentBatch Send(const std::vector<BatchItem>& items) {
    return sendBatch(ctx_, client_, items, prover_);
  }
  // True when this run files the registration request itself, which is when item 0 of the first
  // batch is "org register" and not one of the plan's writes.
  bool RegistersHere() const { return plan_.plan.register_ && plan_.approval.empty(); }

  // Decides whether the run may go on after the first batch. A refused or not_run item makes it
  // false. The part after the first line lets through one more case: the batch reported an error,
  // yet the registration is pending and every other item is done or pending.
  bool FirstPassed(const setupStep& s) const {
    if (s.status == adminclient::kBatchDone) return true;
    if (!RegistersHere() || s.items.empty() || s.items[0].status != adminclient::kBatchPending)
      return false;
    for (size_t i = 1; i < s.items.size(); ++i)
      if (s.items[i].status != adminclient::kBatchDone &&
          s.items[i].status != adminclient::kBatchPending)
        return false;
    return true;
  }

  // Builds the hint from what the batch left behind. The registration may be pending from this
  // batch, with the id in item 0, or from the sign-up, with the id in --approval; RegistersHere
  // keeps the two from both applying. If neither holds, the hint is just how to run the remaining
  // writes.
  std::string FirstHint(const setupStep& s) const {
    std::string h(kBatchRunHint);
    if (RegistersHere() && !s.items.empty() && s.items[0].status == adminclient::kBatchPending) {
      std::string id = approvalIDOf(s.items[0].response);
      h = fmt::format(
          "the registration request is pending: approve it with `korvel approval approve --id "
          "{}`, finish with `korvel org register --approval {}`, and {}",
          id, id, h);
    }
    if (!plan_.approval.empty())
      h += fmt::format(
          "; the registration request is pending: approve it with `korvel approval approve --id "
          "{}`, finish with `korvel org register --approval {}`",
          plan_.approval, plan_.approval);
    return h;
  }

  // An approval step for verb V on the pending answer a: none when it is
  // done, else the hint to stop with ("" for none).
  std::optional<std::string> Approval(std::string_view name, std::string_view v,
                                      const std::optional<adminclient::Response>& a) {
    // The step is entered as refused before anything is tried, so each early return leaves it
    // correct and has only the error to fill in. Nothing below calls Add, which keeps s valid to
    // the end.
    setupStep& s = Add({std::string(name), std::string(adminclient::kBatchRefused), "", {}});
    std::string id = approvalIDOf(a);
    // The empty string still means stop, but with no command to suggest; nullopt would let the run
    // go on.
    if (id.empty()) {
      s.error = "the request left no approval to approve";
      return "";
    }
    std::string h = fmt::format(
        "approve it with `korvel approval approve --id {}`, then finish with `korvel org {} "
        "--approval {}`",
        id, v, id);
    // Asks the passkey for an assertion over this approval. The approve call below carries it as
    // an argument, and the finish after that asks for nothing more.
    Result<json::RawJson> assertion =
        approvalAssertion(ctx_, client_, {}, p_.Org, id, prover_, Now());
    if (!assertion) {
      s.error = assertion.error().text();
      return h;
    }
    adminclient::Args approve{{"id", json::RawJson{json::Marshal(id)}}, {"assertion", *assertion}};
    Result<adminclient::Answer> approved =
        client_.Call(ctx_, "approval", "approve", adminclient::Request{approve, "", false, ""});
    if (!approved) {
      s.error = approved.error().text();
      return h;
    }
    if (!approved->resp.ok) {
      s.error = fmt::format("approval approve: {}", approved->resp.error);
      return h;
    }
    // The hint changes once the approval is accepted: from here the user has to finish, not
    // approve again. For v "register" it names `korvel org register --approval <id>`.
    h = fmt::format(
        "it is approved: finish with `korvel org {} --approval {}` (if that is refused, ask again "
        "with `korvel org {}`)",
        v, id, v);
    adminclient::Args finish{{"approval", json::RawJson{json::Marshal(id)}}};
    Result<adminclient::Answer> done =
        client_.Call(ctx_, "org", v, adminclient::Request{finish, "", false, ""});
    if (!done) {
      s.error = done.error().text();
      return h;
    }
    if (!done->resp.ok) {
      s.error = fmt::format("org {} --approval: {}", v, done->resp.error);
      return h;
    }
    // Reached after the assertion, the approval and the finish have all succeeded.
    s.status = adminclient::kBatchDone;
    return std::nullopt;
  }

  // The stop: the steps so far and what to run by hand. afterPending: the
  // after_register lines haven't run yet.
  Response Stop(const std::string& h, bool afterPending) {
    // The parts are joined in the order the user should act: what happened, the hint, the
    // after_register lines if they are still to come, and last the warning not to run the plan
    // again. The answer has code "refused" and no prompt count.
    std::string e = "the setup stopped at a step (see steps): what ran before it stays";
    if (!h.empty()) e += "; " + h;
    if (afterPending && !plan_.plan.after_register.empty())
      e += "; then run after_register on its own or with `korvel batch run`";
    e += "; don't run the plan again";
    return answerWith(false, std::move(e), "refused", steps_, std::nullopt, std::nullopt);
  }

  // All borrowed from runOrgSetup, which keeps them alive for the whole run.
  const Context& ctx_;
  adminclient::Client& client_;
  const cliprofile::Profile& p_;
  const adminclient::Prover& prover_;
  const plannedRun& plan_;
  std::vector<setupStep> steps_;
};

// The dry run's answer.
Response dryRun(const Context& ctx, adminclient::Client& client, const plannedRun& plan,
                int64_t prompts) {
  // Sends nothing but the dry runs made by dryStep; the approval and publishing steps are fixed
  // texts. The list therefore differs from a real run's: a plan with register and one write gives
  // four entries here (batch, approval, finish, publish_names: no) and two when it runs.
  std::vector<setupStep> steps;
  bool refused = false;
  if (!plan.first.empty()) {
    steps.push_back(dryStep(ctx, client,
                            std::string(plan.approval.empty() ? kFirstStep : kFirstStepApproved),
                            plan.first));
    // Remembered instead of returned, so that the later steps are still listed.
    refused = refused || steps.back().status == adminclient::kBatchRefused;
  }
  if (plan.plan.register_) {
    steps.push_back(
        {"the Owner approves the registry statements (with the first NAT /64 when NAT "
         "allocations are on)",
         "would_run",
         "",
         {}});
    steps.push_back({"org register --approval: the finish (no prompt)", "would_run", "", {}});
  }
  if (plan.plan.publish_names) {
    steps.push_back(
        {"publish_names: yes, the org's names go public now. org zone-ds: the request "
         "(a step-up) and the Owner's approval of the DS (2 prompts), then the finish",
         "would_run",
         "",
         {}});
  } else if (plan.plan.register_) {
    steps.push_back(
        {"publish_names: no, the zone's DS waits until the org first needs a public "
         "name or certificate (korvel org zone-ds then: 2 prompts)",
         "not_planned",
         "",
         {}});
  }
  if (!plan.after.empty()) {
    steps.push_back(dryStep(ctx, client, std::string(kAfterStep), plan.after));
    refused = refused || steps.back().status == adminclient::kBatchRefused;
  }
  if (refused)
    return answerWith(false, "a step is refused in its dry run: nothing was changed", "refused",
                      steps, prompts, plan.plan.publish_names);
  return answerWith(true, "", "", steps, prompts, plan.plan.publish_names);
}

}  // namespace orgsetup

Result<std::vector<adminclient::BatchItem>> setupLines(const std::vector<std::string>& lines,
                                                       std::string_view which) {
  std::vector<adminclient::BatchItem> out;
  for (size_t i = 0; i < lines.size(); ++i) {
    // Splits the line into words, quotes included: --description "the web tier" in a plan gives
    // one value.
    Result<Words> words = splitCommand(lines[i]);
    if (!words)
      return Fail(fmt::format("{}: {}: {}", which, Quote(lines[i]), words.error().text()));
    // Lets a line be written as it would be typed in a shell: "korvel group create --name ops" and
    // "group create --name ops" give the same item.
    if (!words->empty() && (*words)[0] == "korvel") words->erase(words->begin());
    Result<adminclient::BatchItem> item = batchItem(*words);
    if (!item)
      return Fail(
          fmt::format("{}: line {} ({}): {}", which, i + 1, Quote(lines[i]), item.error().text()));
    out.push_back(std::move(*item));
  }
  return out;
}

// firstBatch is passed in because plan.writes alone doesn't decide it: a registration without
// writes still makes a batch. Register plus writes is 1 + 1 = 2; with publish_names and
// after_register as well it is 2 + 1 + 1 + 1 = 5. With --approval and no writes the first batch is
// empty, so register alone costs 1.
int64_t setupPrompts(const setupPlan& plan, bool firstBatch) {
  return (plan.publish_names ? 2 : 0) + (firstBatch ? 1 : 0) + (plan.register_ ? 1 : 0) +
         (plan.after_register.empty() ? 0 : 1);
}

Result<std::string> registryState(const Context& ctx, adminclient::Client& client,
                                  const NamedOrg& org) {
  adminclient::Args args{{"org", json::RawJson{json::Marshal(org.Text())}}};
  adminclient::Answer got =
      KORVEL_TRY(client.Call(ctx, "me", "show", adminclient::Request{args, "", false, ""}));
  if (!got.resp.ok) return Fail(fmt::format("me show: {}", got.resp.error));
  Result<boost::json::value> v = json::Parse(got.resp.result.text);
  // An answer that doesn't parse or has another shape isn't reported separately: it falls through
  // to the failure at the end.
  if (v && v->is_object()) {
    if (const boost::json::value* orgs = v->as_object().if_contains("orgs");
        orgs && orgs->is_array()) {
      for (const boost::json::value& e : orgs->as_array()) {
        if (!e.is_object()) continue;
        const boost::json::value* o = e.as_object().if_contains("org");
        const boost::json::value* st = e.as_object().if_contains("registry_state");
        // The org must match exactly, and an empty state counts as none given, so a successful
        // result is a non-empty string.
        if (o && o->is_string() && o->as_string() == org.Text() && st && st->is_string() &&
            !st->as_string().empty())
          return std::string(st->as_string());
      }
    }
  }
  return Fail(fmt::format("me show doesn't give the org's registry state ({})", org.Text()));
}

std::string approvalIDOf(const std::optional<adminclient::Response>& r) {
  if (!r) return "";
  return approvalID(r->result);
}

int runOrgSetup(const Words& args, std::FILE* out, std::FILE* err) {
  using namespace orgsetup;
  auto fs = newFlagSet("korvel org setup", err);
  // The environment supplies the defaults, and a flag on the command line replaces them. The plan
  // and the approval have no such default.
  std::string planPath, profile = env("KORVEL_PROFILE"), passkey = env("KORVEL_PASSKEY_FILE"),
                        approval, sso = env("KORVEL_SSO_TOKEN");
  bool compact = false, dry = false;
  fs->String("plan", &planPath,
             "the setup plan (JSON: register, publish_names, writes, after_register)");
  fs->Bool("json", &compact, "compact JSON output");
  fs->Bool("dry-run", &dry, "show every step and the passkey prompts it will ask, change nothing");
  fs->String("profile", &profile, "a network profile (korvel profile init + signup or login)");
  fs->String("passkey-file", &passkey,
             "TEST ONLY: a software passkey file that answers the prompts");
  fs->String("approval", &approval,
             "the registry request `korvel signup --new-org --register` made: the plan's register "
             "approves and finishes it instead of asking again");
  fs->String("sso-token", &sso,
             "a fresh access token from your organization for the step-ups, or @file");
  // Bad flags end here with exit code 1 and no answer record on out.
  if (!fs->ParseFlagsOnly(args)) return 1;
  auto answer = [&](const Response& r) {
    printAnswer(out, r, compact);
    return exitFor(r);
  };
  // Every answer after the flags lists the steps taken: none yet here.
  auto stopped = [&](std::string text, std::string code) {
    Response r;
    r.error = std::move(text);
    r.code = std::move(code);
    r.result = json::RawJson{R"({"steps":null})"};
    return answer(r);
  };
  // "error" is for input or conditions the command can't work with; "refused" is for an org whose
  // registry state doesn't fit the plan. The exit code is taken from the answer.
  auto fail = [&](std::string text) { return stopped(std::move(text), "error"); };
  auto refuse = [&](std::string text) { return stopped(std::move(text), "refused"); };
  std::string path = profileOr(profile, {}, err);
  if (planPath.empty() || path.empty())
    return fail("korvel org setup needs --plan and a profile (--profile / KORVEL_PROFILE)");
  Result<std::string> text = ReadFile(planPath);
  if (!text) return fail(text.error().text());
  setupPlan plan;
  if (Status st = json::UnmarshalStrict(*text, &plan); !st)
    return fail(fmt::format("the plan: {}", st.error().text()));
  // stepRun approves and finishes a registration whenever --approval is set, without looking at
  // the plan's register, so the two have to agree before it starts.
  if (!approval.empty() && !plan.register_)
    return fail("--approval is the sign-up's registry request: the plan must register");
  if (plan.publish_names && !plan.register_)
    return fail("the plan publishes names without registering: publish_names needs register");
  Result<std::vector<adminclient::BatchItem>> writes = setupLines(plan.writes, "writes");
  if (!writes) return fail(writes.error().text());
  Result<std::vector<adminclient::BatchItem>> after =
      setupLines(plan.after_register, "after_register");
  if (!after) return fail(after.error().text());
  // after is moved from here on: use run.after. writes stays intact, because the check for other
  // orgs below still reads it.
  plannedRun run{plan, approval, {}, std::move(*after)};
  // Must go in before the writes: stepRun takes the first item of the batch as the registration.
  if (plan.register_ && approval.empty()) run.first.push_back({"org register", {}});
  run.first.insert(run.first.end(), writes->begin(), writes->end());
  // An --approval by itself is work enough: the run then just approves and finishes the sign-up's
  // request.
  if (run.first.empty() && run.after.empty() && approval.empty())
    return fail("the plan does nothing");
  // The registration counts towards the limit, so a plan that registers here has room for
  // kMaxBatch - 1 writes.
  if (run.first.size() > kMaxBatch || run.after.size() > kMaxBatch)
    return fail(fmt::format("a batch is at most {} writes: split the plan", kMaxBatch));
  Result<cliprofile::Profile> loaded = cliprofile::Load(path);
  if (!loaded) return fail(loaded.error().text());
  cliprofile::Profile& p = *loaded;
  for (auto [items, which] :
       {std::pair{&*writes, "writes"}, std::pair{&run.after, "after_register"}}) {
    if (std::optional<size_t> i = otherOrgItem(*items, NamedOrg(p.Org))) {
      const adminclient::BatchItem& it = (*items)[*i];
      return fail(fmt::format(
          "{} line {} ({}) names another org ({}): a setup runs in the profile's org ({}) only",
          which, *i + 1, it.verb, adminclient::Str(it.args, "org"), p.Org));
    }
  }
  // From here every way out keeps the counter and the session.
  Result<std::unique_ptr<keptClient>> kept = keptClient::Make(p, path, err);
  if (!kept) return fail(kept.error().text());
  // Borrowed from kept, which has to live until the last call is made.
  adminclient::Client& client = (*kept)->client();
  Context ctx = Context::Background();
  // A plan with writes alone doesn't depend on the registration, so the state isn't asked for.
  if (plan.register_ || !run.after.empty()) {
    Result<std::string> state = registryState(ctx, client, NamedOrg(p.Org));
    if (!state) return fail(state.error().text());
    // A state this client doesn't know is none of these, and named as sent.
    const std::optional<RegistryState> known = FindEnum<RegistryState>(*state);
    // Each kind of plan needs one state: --approval needs pending, register needs unregistered,
    // after_register alone needs registered. An unknown state leaves known empty, which is unequal
    // to all three and so ends in a refusal. A second run of a finished plan stops here, before
    // any prompt.
    if (!approval.empty()) {
      if (known != RegistryState::kPending)
        return refuse(fmt::format(
            "--approval finishes the sign-up's pending registry request, and the org is {}: drop "
            "--approval",
            *state));
    } else if (plan.register_) {
      // Pending gets its own text because dropping register isn't enough: the open request has to
      // be finished first.
      if (known == RegistryState::kPending)
        return refuse(
            "the org's registration request is pending: finish it (korvel approval list, approval "
            "approve --id <id>, org register --approval <id>) and drop register from the plan; "
            "don't run the plan again");
      if (known != RegistryState::kUnregistered)
        return refuse(fmt::format("the org is already {}: drop register from the plan", *state));
    } else if (known != RegistryState::kRegistered) {
      return refuse(fmt::format(
          "after_register needs the org registered (it is {}): add register to the plan, or "
          "finish the registration first",
          *state));
    }
  }
  int64_t prompts = setupPrompts(plan, !run.first.empty());
  // Returns before the prover and the SSO token are looked at, so a dry run works without a
  // passkey.
  if (dry) return answer(dryRun(ctx, client, run, prompts));
  adminclient::Prover prover = proverSource()(p, path, err);
  if (!prover)
    return fail("the profile has no passkey to answer the prompts (korvel login on this computer)");
  Result<std::string> token = readArg(sso);
  if (!token) return fail(token.error().text());
  // Set before the run starts, since its batches and calls go through this client.
  client.SSOToken = windowSSO(p, path, *token);
  // Written to err, which keeps out for the answer record alone.
  std::fputs(fmt::format("This setup asks your passkey {} times.\n", prompts).c_str(), err);
  stepRun steps(ctx, client, p, prover, run);
  return answer(steps.Run(prompts));
}

}  // namespace korvel::cli
