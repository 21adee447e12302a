// `korvel org standup` against an in-test admin API that serves one
// migrated org, asks a step-up for every write and checks each ticket the
// way control binds it: the checks that end the command before any call,
// the org checks, the batches and their prompts, a refused write, and the
// report modes' shapes.
#include "cli/orgstandup.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "adminclient/wire.h"
#include "base/file.h"
#include "cli/standup_plan.h"
#include "cli/test_cli_fixture.h"
#include "cli/test_standup.h"
#include "v0read/testing/readfile.h"

namespace korvel::cli {
namespace orgstandup_test {

namespace bj = boost::json;
using testing::Reply;
using testing::Seen;

constexpr std::string_view kOrgShow =
    R"({"id":"org_a","handle":"acme","display_name":"Acme","status":"active",)"
    R"("v6_prefix":"fd14:4fb8:1::/48","v4_prefix":"10.1.0.0/16","anchor_kid":"k",)"
    R"("trust_epoch":0,"cas":[],"ring":"stable"})";

// Each test runs the whole command against `Answer`, which keeps the org's state in `reads` and
// logs writes in `sent`, while the replaced prover logs step-ups in `prompted`. Writes never
// change `reads`, so a second run in the same test plans the same writes again unless the test
// edits the map.
class CliStandup : public testing::CliTest {
 protected:
  void SetUp() override {
    CliTest::SetUp();
    // The API has to be up before the profile is made, since the profile carries its URL.
    API([this](const Seen& s) { return Answer(s); });
    profile = MakeProfile(api_->URL());
    // The profile's prover, counted; a software-key profile has no
    // platform one.
    proverSource() = [this](const cliprofile::Profile&, const std::string&, std::FILE*) {
      // Answers each ticket with the same fixed assertion. The verb it records is "batch" for a
      // list of writes and the write's own verb for a single one, which is how `Batches` tells the
      // two kinds of step-up apart.
      return adminclient::Prover(
          [this](const Context&,
                 const adminclient::StepUpTicket& t) -> Result<adminclient::ProverAnswer> {
            std::lock_guard lock(mu);
            prompted.push_back(t.verb);
            return adminclient::ProverAnswer{.assertion = {R"({"lab":true})"}, .sso_token = ""};
          });
    };
  }

  // The read file: the builder's, with `more` extra active devices.
  std::string WriteRead(int more = 0, std::function<void(bj::object&)> edit = nullptr) {
    // With no extra devices the plan for this file is 8 writes, and each extra device adds one
    // reservation: 12 more make 20 writes, 13 make 21.
    bj::object file = v0read::testing::ValidRead();
    for (int i = 0; i < more; ++i)
      file["devices"].as_array().push_back(
          v0read::testing::Device(fmt::format("10.1.1.{}", i + 1), fmt::format("host-{}", i)));
    // The edit runs after the extra devices are in, and `Counts` after the edit, so both work on
    // the final list of devices.
    if (edit) edit(file);
    v0read::testing::Counts(file);
    std::string path = dir_ + "/read.json";
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the command opens the path. Each call in one test overwrites the same read.json.
    std::ofstream(path) << v0read::testing::Text(file);
    return path;
  }

  Words Cmd(const std::string& from, Words more = {}) {
    // The position of the org matters: `TheOrgChecks` replaces word 5, the value of --org.
    Words w{"org",        "standup",    "--from",       from,           "--org",
            "acme",       "--profile",  profile,        "--probe-host", "probe",
            "--probe-v4", "10.1.0.200", "--probe-port", "8080"};
    w.insert(w.end(), more.begin(), more.end());
    return w;
  }
  // Without the three probe flags.
  Words Bare(const std::string& from, Words more = {}) {
    // Used where the probe flags must be absent or are given by the case itself: --status needs
    // none, --after-window refuses them, and the probe checks pass their own values.
    Words w{"org", "standup", "--from", from, "--org", "acme", "--profile", profile};
    w.insert(w.end(), more.begin(), more.end());
    return w;
  }

  net::Response Answer(const Seen& s) {
    // Held until the reply is built, also across the call to `Ticket`. The mutex isn't recursive,
    // so `Ticket` must not lock it again.
    std::lock_guard lock(mu);
    // Leaves the route as the maps and tests spell it: "/v1/admin/org/show" becomes "org/show".
    std::string route = s.path.substr(std::string_view("/v1/admin/").size());
    Result<bj::value> body = json::Parse(s.body);
    if (!body || !body->is_object()) return Reply(R"({"ok":false,"error":"unsigned"})", 401);
    const bj::object& b = body->as_object();
    if (route == "auth/stepup") return Ticket(b);
    // The stored text is spliced into the reply unparsed, so a value in `reads` has to be valid
    // JSON. This lookup comes before the step-up check: a route counts as a read just by being in
    // the map, and whatever isn't there is treated as a write.
    if (auto read = reads.find(route); read != reads.end())
      return Reply(fmt::format(R"({{"ok":true,"result":{}}})", read->second));
    // A write without a step-up is turned away here and isn't counted. A read route erased from
    // `reads` ends here too, which `TheOrgChecks` uses to make control refuse `rule/list`.
    if (!b.contains("stepup"))
      return Reply(R"({"ok":false,"error":"this write needs a passkey","code":"step_up"})");
    // Counted and logged before the refusal below, so a refused write appears in `sent` as well.
    // Since the count is at least 1 when it is compared, `refuseAt` 0 refuses nothing.
    ++written;
    sent.push_back(route);
    if (written == refuseAt)
      return Reply(R"({"ok":false,"error":"that name is taken","code":"name_taken"})");
    return Reply(R"({"ok":true})");
  }

  // A ticket bound as control binds it: one write's arguments, or the
  // ordered list of a batch.
  net::Response Ticket(const bj::object& b) {
    // The ticket's org is the `id` in `kOrgShow`, not the handle given to --org.
    adminclient::StepUpTicket t{.ticket = "tk", .challenge = "Y2g", .org = "org_a"};
    // A request with `items` is a batch. Each item is hashed on its own and the ticket's hash is
    // taken over the resulting list, in the order the command sent it, so the list must not be
    // sorted or filtered on the way.
    if (const bj::value* items = b.if_contains("items")) {
      std::vector<adminclient::BatchItem> list;
      EXPECT_TRUE(json::Unmarshal(bj::serialize(*items), &list));
      for (const adminclient::BatchItem& it : list)
        t.items.push_back({.verb = it.verb, .args_hash = adminclient::ArgsHash(it.args)});
      t.verb = "batch";
      t.args_hash = adminclient::BatchHash(t.items);
    } else {
      // One write asks with `verb` and `args` directly. The command takes this form when a batch
      // holds a single write, as the last one of 21 does.
      adminclient::Args args;
      EXPECT_TRUE(json::Unmarshal(bj::serialize(b.at("args")), &args));
      t.verb = std::string(b.at("verb").as_string());
      t.args_hash = adminclient::ArgsHash(args);
    }
    return Reply(fmt::format(R"({{"ok":true,"result":{}}})", json::Marshal(t)));
  }

  // Returns a copy made under the lock, so a test can compare it without holding `mu`.
  std::vector<std::string> Sent() {
    std::lock_guard lock(mu);
    return sent;
  }
  std::vector<std::string> Prompted() {
    std::lock_guard lock(mu);
    return prompted;
  }

  // Guards `reads`, the counters and both logs, which `Answer`, the prover and the test bodies
  // share. Tests take it in a short inner block and let go before `Exec`, since the command's
  // calls need it.
  std::mutex mu;
  std::string profile;
  // Result by route for a migrated org that has nothing set up yet, so the plan holds everything
  // the read file asks for. The map also decides which routes are reads.
  std::map<std::string, std::string> reads{
      {"org/show", std::string(kOrgShow)},
      {"org/settings", R"({"migrated_from":"v0"})"},
      {"reservation/list", "[]"},
      {"reservation/render", R"({"v4_prefix":"10.1.0.0/16","reservations":[],"members":{}})"},
      {"group/list", R"({"groups":[],"partner_labels":[]})"},
      {"profile/list", "[]"},
      {"rule/list", "[]"},
      {"site/list", "[]"},
      {"nat/list", "[]"},
      {"edge/list", "[]"},
      {"egress/list", "[]"},
      {"edge/placements", "[]"},
  };
  // `refuseAt` is the 1-based number of the write to refuse, counted over the whole test and not
  // per batch or per run.
  int written = 0, refuseAt = 0;
  std::vector<std::string> sent, prompted;
};

// Gives "" when the answer has no error, so a table case can expect success by leaving its error
// empty.
std::string ErrorOf(const testing::Outcome& o) {
  bj::value v = testing::Answered(o);
  return v.is_object() && v.as_object().contains("error") ? std::string(v.at("error").as_string())
                                                          : "";
}

}  // namespace orgstandup_test

using namespace orgstandup_test;

// Everything refused before control is called: nothing reaches the API.
TEST_F(CliStandup, ChecksBeforeAnyCall) {
  std::string from = WriteRead();
  std::string bad = dir_ + "/bad.json";
  std::ofstream(bad) << R"({"format":"korvel-v0-read/9"})";
  // The port is valid here, so these cases get past the flag check and fail on the host or the
  // address alone.
  auto probe = [&](std::string host, std::string v4) {
    return Bare(from, {"--dry-run", "--probe-host", host, "--probe-v4", v4, "--probe-port", "80"});
  };
  struct Case {
    Words words;
    int code;
    std::string error;  // exact; "*" prefix: a prefix
  } cases[] = {
      {Cmd(from, {"--dry-run", "--verify"}), 1,
       "one of --dry-run, --verify, --status, --policy-diff at most, and no other words"},
      {Cmd(from, {"stray"}), 1,
       "one of --dry-run, --verify, --status, --policy-diff at most, and no other words"},
      {Cmd(from, {"--after-window"}), 1, "--after-window goes with --policy-diff"},
      {{"org", "standup", "--org", "acme", "--profile", profile},
       1,
       "korvel org standup needs --from, --org and a profile (--profile / KORVEL_PROFILE)"},
      {Bare(from, {"--dry-run"}), 1,
       "--probe-host, --probe-v4 (an IPv4 address) and --probe-port (1-65535) are required"},
      {Bare(from,
            {"--dry-run", "--probe-host", "p", "--probe-v4", "10.1.0.9", "--probe-port", "65536"}),
       1, "--probe-host, --probe-v4 (an IPv4 address) and --probe-port (1-65535) are required"},
      {probe("p", "10.1.0.0"), 2,
       "--probe-v4 10.1.0.0 isn't a device address in the read's range 10.1.0.0/16"},
      {probe("p", "10.1.255.255"), 2,
       "--probe-v4 10.1.255.255 isn't a device address in the read's range 10.1.0.0/16"},
      {probe("p", "10.2.0.9"), 2,
       "--probe-v4 10.2.0.9 isn't a device address in the read's range 10.1.0.0/16"},
      {probe("p", "10.1.0.11"), 2, "--probe-v4 10.1.0.11 is a v0 device's (laptop-2) in the read"},
      {probe("p", "10.1.0.2"), 2, "*--probe-v4 10.1.0.2 is "},
      {probe("PC-1.other", "10.1.0.200"), 2, "--probe-host PC-1.other is a v0 device's hostname"},
      {Bare(from, {"--policy-diff", "--after-window", "--probe-port", "80"}), 1,
       "--after-window takes no probe: it checks the probe is gone"},
      {Cmd(dir_ + "/none.json"), 1, "*open " + dir_ + "/none.json"},
      {Cmd(bad), 2, "*v0 read: "},
  };
  for (const Case& c : cases) {
    testing::Outcome o = testing::Exec(c.words);
    EXPECT_EQ(o.code, c.code) << c.error << ": " << o.out;
    std::string got = ErrorOf(o);
    if (c.error.starts_with("*"))
      EXPECT_TRUE(got.starts_with(c.error.substr(1))) << got;
    else
      EXPECT_EQ(got, c.error);
  }
  // A flag error and a request for help: exit 1, no answer.
  for (Words w : {Cmd(from, {"--probe-port", "x"}), Cmd(from, {"-h"})}) {
    // Neither case gives a JSON answer on stdout, so `ErrorOf` can't be used here and the empty
    // output is checked instead.
    testing::Outcome o = testing::Exec(w);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
  }
  // The message is built only when the check fails, and then the list has at least one entry to
  // index.
  EXPECT_TRUE(api_->All().empty()) << api_->All()[0].path;
}

// The probe passes at the range's second address when nothing of the read
// holds it, and with a decommissioned device's hostname.
TEST_F(CliStandup, ProbesThatPass) {
  std::string from = WriteRead(0, [](bj::object& f) {
    f["org"].as_object()["lighthouses"].as_array()[0].as_object()["v4"] = "10.1.0.4";
  });
  // The reach map is written before control is called, 0644.
  const std::string reach = dir_ + "/reach.json";
  testing::Outcome o =
      testing::Exec(Bare(from, {"--dry-run", "--probe-host", "OLD-3.corp", "--probe-v4", "10.1.0.1",
                                "--probe-port", "22", "--json", "--reach-map", reach}));
  Result<std::string> map = korvel::ReadFile(reach);
  ASSERT_TRUE(map) << map.error().text();
  EXPECT_TRUE(map->starts_with("{\n  \"format\": \"korvel-reach-map/1\",\n")) << *map;
  EXPECT_TRUE(map->ends_with("}\n")) << *map;
  // Masked with `perms::all` so that only the mode bits are compared.
  EXPECT_EQ(std::filesystem::status(reach).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  EXPECT_EQ(o.code, 0) << o.out;
  // With --json the whole answer is one line, so exactly one newline is expected.
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1) << o.out;
  bj::value v = testing::Answered(o);
  EXPECT_EQ(v.at("result").at("dry_run"), true);
  EXPECT_EQ(v.at("result").at("passkey_prompts"), 1);
  const bj::array& writes = v.at("result").at("plan").at("writes").as_array();
  // The probe's reservation is the last write of the plan. Its hostname is lower-cased and cut at
  // the first dot, OLD-3.corp giving old-3.
  EXPECT_EQ(writes.back(),
            "korvel reservation add --hostname old-3 --v4 10.1.0.1 --zone user --groups "
            "cutover-probe");
  // The dry run reports the one prompt a real run would need, but asks for none and sends no
  // write.
  EXPECT_TRUE(Sent().empty());
  EXPECT_TRUE(Prompted().empty());
}

TEST_F(CliStandup, TheOrgChecks) {
  std::string from = WriteRead();
  struct Case {
    std::string org, settings, orgShow;
    int code;
    std::string error;
  } cases[] = {
      {"acme", R"({"migrated_from":"v0"})", "", 0, ""},
      {"org_a", R"({"migrated_from":"v0"})", "", 0, ""},
      {"other", R"({"migrated_from":"v0"})", "", 2,
       "--org other isn't the profile's org (acme, org_a): a stand-up runs in the profile's org "
       "only"},
      {"acme", R"({})", "", 2,
       "acme isn't a migrated org (migrated_from is ): stand up a MIGORG org (migrated-org-create) "
       "with the read's range"},
      {"acme", R"({"migrated_from":"v1"})", "", 2,
       "acme isn't a migrated org (migrated_from is \"v1\"): stand up a MIGORG org "
       "(migrated-org-create) with the read's range"},
      {"acme", R"({"migrated_from":"v0"})",
       R"({"id":"org_a","handle":"acme","v6_prefix":"fd14:4fb8:1::/48","v4_prefix":"10.2.0.0/16"})",
       2, "conflicts (nothing written): fix each, then run again"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      reads["org/settings"] = c.settings;
      // An empty `orgShow` puts the default back, so a case doesn't inherit the previous one's
      // org.
      reads["org/show"] = c.orgShow.empty() ? std::string(kOrgShow) : c.orgShow;
    }
    Words w = Cmd(from);
    w[5] = c.org;
    testing::Outcome o = testing::Exec(w);
    EXPECT_EQ(o.code, c.code) << c.org << c.settings << ": " << o.out;
    EXPECT_EQ(ErrorOf(o), c.error);
    // A range conflict comes out of the plan, unlike the earlier refusals, so the answer carries
    // the plan and the conflict is named there.
    if (c.error.starts_with("conflicts")) {
      EXPECT_EQ(testing::Answered(o).at("result").at("plan").at("conflicts").at(0),
                "the org's IPv4 range is 10.2.0.0/16, the read's 10.1.0.0/16: stand up a MIGORG "
                "org with the read's range");
    }
  }
  // Only the two good runs wrote: 8 writes each.
  EXPECT_EQ(Sent().size(), 16u);

  // A read that control refuses ends the command before anything is written.
  {
    std::lock_guard lock(mu);
    reads["org/settings"] = R"({"migrated_from":"v0"})";
    reads.erase("rule/list");
  }
  testing::Outcome o = testing::Exec(Cmd(from));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(ErrorOf(o), "rule list: this write needs a passkey");
  EXPECT_EQ(Sent().size(), 16u);
}

// 45 writes make batches of 20, 20 and 5; 21 make two, the second one
// write sent with its own step-up; 20 make one.
TEST_F(CliStandup, Batches) {
  struct Case {
    int more;
    size_t writes;
    std::vector<std::string> tickets;
  } cases[] = {
      {37, 45, {"batch", "batch", "batch"}},
      {13, 21, {"batch", "reservation add"}},
      {12, 20, {"batch"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      sent.clear();
      prompted.clear();
      written = 0;
    }
    testing::Outcome o = testing::Exec(Cmd(WriteRead(c.more)));
    ASSERT_EQ(o.code, 0) << o.out << o.err;
    bj::value v = testing::Answered(o);
    const bj::object& res = v.at("result").as_object();
    EXPECT_EQ(res.at("passkey_prompts"), c.tickets.size());
    EXPECT_EQ(res.at("next"),
              "korvel org standup --verify (same flags); then mint the cutover codes "
              "(cutover_codes) at the window");
    const bj::array& ran = res.at("ran").as_array();
    ASSERT_EQ(ran.size(), c.writes);
    for (const bj::value& r : ran) EXPECT_EQ(r.at("status"), "done") << r;
    // The index starts again at 1 in each batch. For 45 writes the last is (45 - 1) % 20 + 1 = 5,
    // for 21 it is 1, and for 20 it is 20 where a plain remainder would give 0.
    EXPECT_EQ(ran.back().at("index"), static_cast<int64_t>((c.writes - 1) % 20 + 1));
    EXPECT_EQ(Prompted(), c.tickets);
    EXPECT_EQ(Sent().size(), c.writes);
    // The keys of the result, sorted.
    std::vector<std::string> keys;
    for (const auto& kv : res) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"next", "passkey_prompts", "plan", "ran"}));
    std::string says =
        fmt::format("This stand-up writes {} changes and asks your passkey {} times.\n", c.writes,
                    c.tickets.size());
    EXPECT_NE(o.err.find(says), std::string::npos) << o.err;
    for (size_t b = 1; b <= c.tickets.size(); ++b)
      EXPECT_NE(
          o.err.find(standupPasskeyLine(static_cast<int>(b), static_cast<int>(c.tickets.size())) +
                     "\n"),
          std::string::npos)
          << o.err;
  }
}

TEST_F(CliStandup, ARefusedWriteStopsTheRun) {
  // With 8 writes planned, refusing the third leaves two done, one refused and five not run. They
  // are all in one batch, so a single approved step-up doesn't mean that all its writes took
  // effect.
  refuseAt = 3;
  testing::Outcome o = testing::Exec(Cmd(WriteRead()));
  EXPECT_EQ(o.code, 2) << o.out;
  EXPECT_EQ(ErrorOf(o),
            "batch 1 stopped at group create: that name is taken: what ran before stays; fix it "
            "and run again to finish");
  bj::value v = testing::Answered(o);
  std::vector<std::string> statuses;
  for (const bj::value& r : v.at("result").at("ran").as_array())
    statuses.emplace_back(r.at("status").as_string());
  EXPECT_EQ(statuses, (std::vector<std::string>{"done", "done", "refused", "not_run", "not_run",
                                                "not_run", "not_run", "not_run"}));
  std::vector<std::string> keys;
  for (const auto& kv : v.at("result").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"plan", "ran"}));
  EXPECT_EQ(Sent().size(), 3u);
  // The counter the run used is stored back.
  Result<cliprofile::Profile> after = cliprofile::Load(profile);
  ASSERT_TRUE(after);
  EXPECT_GT(after->Ctr, 3u);
}

TEST_F(CliStandup, WithoutAPasskeyNothingIsWritten) {
  // Undoes the replacement made in `SetUp`. The profile has a software key, for which the platform
  // prover has nothing to offer, so the command stops before its first write.
  proverSource() = platformProver;
  testing::Outcome o = testing::Exec(Cmd(WriteRead()));
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(ErrorOf(o),
            "the profile has no passkey to answer the prompts (korvel login on this computer)");
  EXPECT_TRUE(Sent().empty());
}

// The hosted_relay setting as the infrastructure parity reads it.
TEST_F(CliStandup, HostedRelaySetting) {
  std::string from = WriteRead();
  struct Case {
    // The three states are a value that isn't a boolean, no setting at all, and true while
    // `edge/placements` is still empty. Differences are only reported in a dry run, so each case
    // exits 0.
    std::string settings, difference;
  } cases[] = {
      {R"({"migrated_from":"v0","hosted_relay":"yes"})",
       "hosted relays: the org's hosted_relay setting doesn't read as true or false"},
      {R"({"migrated_from":"v0"})",
       "hosted relays: v0 has 1; the org has none (operator: edge relay --hosted true)"},
      {R"({"migrated_from":"v0","hosted_relay":true})",
       "hosted relays: set, not placed yet (0 live relay placements; v0 has 1): wait for the "
       "reconciler, then edge placements"},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      reads["org/settings"] = c.settings;
    }
    testing::Outcome o = testing::Exec(Cmd(from, {"--dry-run"}));
    EXPECT_EQ(o.code, 0) << o.out;
    // Kept in a named value because `diffs` below refers into it.
    bj::value answer = testing::Answered(o);
    const bj::array& diffs = answer.at("result").at("infra").at("differences").as_array();
    EXPECT_NE(std::find(diffs.begin(), diffs.end(), bj::value(c.difference)), diffs.end())
        << c.settings << ": " << bj::serialize(diffs);
  }
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CliStandup, Status) {
  std::string from = WriteRead();
  auto reservation = [](std::string host, std::string v4, std::string state) {
    return fmt::format(
        R"({{"org_id":"org_a","hostname":"{}","v4_addr":"{}","zone":"user","groups":[],)"
        R"("profiles":[],"created_by":"x","created_at":"2026-12-01T00:00:00Z",)"
        R"("updated_at":"2026-12-01T00:00:00Z","state":"{}"}})",
        host, v4, state);
  };
  // In the second case "pending" counts as open along with "open", which gives 1 claimed and 2
  // open. pc-1 holds two reservations and so is a shared hostname, and laptop-2 is the one device
  // of the read left without any.
  struct Case {
    std::string listed;
    int64_t claimed, open;
    std::vector<std::string> without, shared;
  } cases[] = {
      {"[]", 0, 0, {"10.1.0.10 PC-1.corp", "10.1.0.11 laptop-2"}, {}},
      {"[" + reservation("pc-1", "10.1.0.10", "claimed") + "," +
           reservation("pc-1", "10.1.0.13", "open") + "," +
           reservation("x", "10.1.0.14", "pending") + "]",
       1,
       2,
       {"10.1.0.11 laptop-2"},
       {"pc-1"}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      reads["reservation/list"] = c.listed;
    }
    testing::Outcome o = testing::Exec(Bare(from, {"--status"}));
    ASSERT_EQ(o.code, 0) << o.out;
    // Held by value: the answer it is taken from is a temporary that is gone after this line.
    const bj::value res = testing::Answered(o).at("result");
    EXPECT_EQ(res.at("claimed"), c.claimed);
    EXPECT_EQ(res.at("open"), c.open);
    EXPECT_EQ(res.at("read_without_reservation"), bj::value_from(c.without));
    EXPECT_EQ(res.at("shared_hostnames"), bj::value_from(c.shared));
    EXPECT_EQ(res.at("reservations"), *json::Parse(c.listed));
  }
  // Nothing past the reservations is read.
  for (const Seen& s : api_->All())
    EXPECT_TRUE(s.path.ends_with("org/show") || s.path.ends_with("org/settings") ||
                s.path.ends_with("reservation/list"))
        << s.path;
}

// The policy diff's refusal counts the diff's unexpected differences and
// the parity's, and carries the whole diff; --verify with conflicts is the
// verification's refusal, counting them.
TEST_F(CliStandup, ReportsThatDontPass) {
  std::string from = WriteRead();
  testing::Outcome diff = testing::Exec(Cmd(from, {"--policy-diff"}));
  EXPECT_EQ(diff.code, 2) << diff.out;
  bj::value d = testing::Answered(diff);
  const bj::value& res = d.at("result");
  EXPECT_EQ(res.at("clean"), false);
  ASSERT_TRUE(res.at("infra").is_object()) << diff.out;
  EXPECT_EQ(d.at("code"), "refused");
  // The counts in the message are compared with those in the same answer, so the test keeps
  // working when the builder's file changes. The check on `unexpected` that follows rules out a
  // refusal that counted none.
  EXPECT_EQ(std::string(d.at("error").as_string()),
            fmt::format("{} unexpected differences (the probe rule is the one expected) and {} "
                        "infrastructure differences: fix the mapping and run again, or have the "
                        "instance operator accept each difference in writing",
                        res.at("unexpected").as_int64(),
                        res.at("infra").at("differences").as_array().size()));
  EXPECT_GT(res.at("unexpected").as_int64(), 0);

  // After the window a rule still tied to the probe is a leftover.
  {
    std::lock_guard lock(mu);
    reads["rule/list"] =
        R"([{"id":"cutover-probe-tcp","direction":"inbound","ports":"8080","proto":"tcp",)"
        R"("from_ca":"own","from_groups":[],"to_selector":{"groups":["cutover-probe"]}}])";
  }
  testing::Outcome after = testing::Exec(Bare(from, {"--policy-diff", "--after-window"}));
  EXPECT_EQ(after.code, 2) << after.out;
  bj::value a = testing::Answered(after);
  EXPECT_EQ(a.at("result").at("probe_leftover").as_array().size(), 1u) << after.out;

  {
    std::lock_guard lock(mu);
    // The leftover rule is taken out again so that the plan is back to its 8 writes, and the
    // changed range then adds the single conflict. The verification counts both, where an ordinary
    // run would stop at the conflict.
    reads["rule/list"] = "[]";
    reads["org/show"] =
        R"({"id":"org_a","handle":"acme","v6_prefix":"fd14:4fb8:1::/48","v4_prefix":"10.2.0.0/16"})";
  }
  testing::Outcome verify = testing::Exec(Cmd(from, {"--verify"}));
  EXPECT_EQ(verify.code, 2) << verify.out;
  bj::value v = testing::Answered(verify);
  std::string error(v.at("error").as_string());
  EXPECT_TRUE(error.starts_with("not stood up: 8 writes left, 1 conflicts, ")) << error;
  std::vector<std::string> keys;
  for (const auto& kv : v.at("result").as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"passkey_prompts", "plan", "policy_diff"}));
  EXPECT_TRUE(Sent().empty());
}

}  // namespace korvel::cli
