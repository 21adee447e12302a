/*
 * Checks the audit, acceptance and doctor verbs at two levels. A table test calls auditFilter
 * directly and needs no database; the fixture tests seed an org, write audit lines through core,
 * and send calls through the dispatcher to compare the JSON answers with the stored rows. Write
 * returns row ids in writing order, and the paging, export and tamper tests index into them. Some
 * tests change table rights or rows by direct SQL to see how a failure is reported.
 */
#include "adminapi/verbs_audit.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "adminapi/adminapi.h"
#include "adminapi/test_adminapi_fixture.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "core/ports/testing/jobs.h"
#include "core/service/audit.h"

namespace korvel::adminapi {
namespace verbs_audit_test {

using adminclient::Args;
using adminclient::Response;
using testing::J;
using testing::S;

// Pins the parsing rules without a server: defaults, limits at and past their edges, cursors, time
// forms and the exact refusal texts.
TEST(AuditVerbsGrammar, AuditFilter) {
  using namespace std::chrono;
  const int64_t kMax = std::numeric_limits<int64_t>::max();
  const Time kEpoch{};
  const Time kFar = sys_days{year{9999} / January / 1};
  const std::string bad = " want an RFC 3339 time (2026-10-12T09:00:00Z)";
  // Each case lists only what differs from the defaults. A limit sent as the text "12" is not read
  // as a number, so 100 is expected. A since of 09:00 at +02:00 must come out as 07:00 UTC, and
  // the half second in until must survive parsing.
  struct Case {
    std::string name;
    Args args;
    int32_t limit = 100;
    int64_t after = 0, before = kMax;
    bool ascending = false;
    Time since = Time{}, until = Time{};  // zero: the defaults
    std::string error = "";
  } cases[] = {
      {"defaults", {}},
      {"limit 0", {{"limit", J("0")}}},
      {"limit 1001", {{"limit", J("1001")}}},
      {"limit -5", {{"limit", J("-5")}}},
      {"limit as text", {{"limit", S("12")}}},
      {"limit 1", {{"limit", J("1")}}, 1},
      {"limit 1000", {{"limit", J("1000")}}, 1000},
      {"actor and verb kept", {{"actor", S("user:u1")}, {"verb", S("device")}}},
      {"after: oldest first", {{"after", J("40")}}, 100, 40, kMax, true},
      {"before: newest first", {{"before", J("40")}}, 100, 0, 40, false},
      {"zeros are absent", {{"after", J("0")}, {"before", J("0")}}},
      {"both",
       {{"after", J("40")}, {"before", J("41")}},
       100,
       0,
       kMax,
       false,
       {},
       {},
       "refused by policy: after or before, not both"},
      {"an offset",
       {{"since", S("2026-10-12T09:00:00+02:00")}},
       100,
       0,
       kMax,
       false,
       sys_days{year{2026} / October / 12} + hours(7)},
      {"a fraction",
       {{"until", S("2026-10-12T09:00:00.5Z")}},
       100,
       0,
       kMax,
       false,
       {},
       sys_days{year{2026} / October / 12} + hours(9) + milliseconds(500)},
      {"a date alone",
       {{"since", S("2026-10-12")}},
       100,
       0,
       kMax,
       false,
       {},
       {},
       "refused by policy: since:" + bad},
      {"the first bad one",
       {{"since", S("noon")}, {"until", S("later")}},
       100,
       0,
       kMax,
       false,
       {},
       {},
       "refused by policy: since:" + bad},
      {"until",
       {{"until", S("2026-10-12 09:00:00Z")}},
       100,
       0,
       kMax,
       false,
       {},
       {},
       "refused by policy: until:" + bad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<store::db::ListAuditFilteredParams> f = auditFilter(c.args);
    // A refusal is matched on its full text and on its error kind, since callers may branch on the
    // kind. There is no filter to inspect then, so the loop moves on.
    if (!c.error.empty()) {
      ASSERT_FALSE(f);
      EXPECT_EQ(f.error().text(), c.error);
      EXPECT_TRUE(Is(f.error(), core::kErrRefused));
      continue;
    }
    ASSERT_TRUE(f) << f.error().text();
    EXPECT_EQ(f->limit, c.limit);
    EXPECT_EQ(f->id, c.after);
    EXPECT_EQ(f->id_2, c.before);
    EXPECT_EQ(f->column8, c.ascending);
    // A zero time in the case means the argument was not given, so the wide default bound is
    // expected in its place.
    EXPECT_EQ(f->ts, c.since == Time{} ? kEpoch : c.since);
    EXPECT_EQ(f->ts_2, c.until == Time{} ? kFar : c.until);
    EXPECT_EQ(f->column2, adminclient::Str(c.args, "actor"));
    EXPECT_EQ(f->column3, adminclient::Str(c.args, "verb"));
  }
}

// An org with a written audit chain, read and checked through the
// dispatcher as the operator.
class AuditVerbs : public testing::AdminFixture {
 protected:
  void SetUp() override {
    AdminFixture::SetUp();
    // A fatal failure or skip inside the base SetUp only returns from that function, so it must be
    // checked here before seeding an org on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
  }

  // Writes the lines (actor, verb) in order; their ids.
  std::vector<int64_t> Write(const std::vector<std::pair<std::string, std::string>>& lines) {
    // One transaction per line, so each entry is committed before the next is chained to it.
    for (const auto& [actor, verb] : lines)
      EXPECT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
        // The verb is repeated in the detail under "n", which gives each row a known detail to
        // compare later.
        core::Audit(ctx, tx, actor, verb, org, std::map<std::string, std::string>{{"n", verb}});
        return Ok();
      }));
    // The query returns newest first, so inserting at the front turns the ids round: ids[0]
    // belongs to the first line written. The ids cover the org's whole audit up to 1000 rows, so
    // they match the lines only while nothing else has written to it.
    std::vector<int64_t> ids;
    boost::json::value rows = Rows("audit", "query", {{"limit", J("1000")}});
    for (const auto& row : rows.as_array()) ids.insert(ids.begin(), row.at("id").as_int64());
    return ids;
  }

  // Sends a call as the operator and sets the org argument itself, overwriting one in args. Tests
  // that need no org, or another one, call Do directly.
  Response Op(std::string_view noun, std::string_view verb, Args args) {
    args["org"] = S(org);
    return Do(api.server(), ctx, api.Operator(), noun, verb, {.args = std::move(args)});
  }
  // A failed call is recorded with its error but doesn't stop the test. An answer that doesn't
  // parse becomes null, and the caller's as_array() then throws.
  boost::json::value Rows(std::string_view noun, std::string_view verb, Args args) {
    Response r = Op(noun, verb, std::move(args));
    EXPECT_TRUE(r.ok) << r.error;
    auto v = json::Parse(r.result.text);
    return v ? *v : boost::json::value();
  }
  // Reduces rows to their verbs in answer order, so one comparison covers both filtering and
  // sorting.
  static std::vector<std::string> Verbs(const boost::json::value& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows.as_array()) out.emplace_back(r.at("verb").as_string());
    return out;
  }

  // Set in SetUp to the seeded org and used by Op on each call.
  std::string org;
};

TEST_F(AuditVerbs, QueryFiltersAndPages) {
  // The verbs are picked to tell a family from a plain text prefix: "devices.list" and "devicex"
  // both start with "device" but must not match the filter "device", while "device.revoke" must.
  std::vector<int64_t> ids = Write({{"user:a", "device"},
                                    {"user:b", "device.revoke"},
                                    {"user:a", "devices.list"},
                                    {"user:b", "devicex"},
                                    {"user:a", "org.set"}});
  ASSERT_EQ(ids.size(), 5u);
  using V = std::vector<std::string>;
  // Cursors exclude their own row. After ids[1], which is device.revoke, the answer starts at
  // devices.list; before ids[2], which is devices.list, it starts at device.revoke.
  struct Case {
    std::string name;
    Args args;
    V want;
  } cases[] = {
      {"newest first", {}, {"org.set", "devicex", "devices.list", "device.revoke", "device"}},
      {"a verb and its family only", {{"verb", S("device")}}, {"device.revoke", "device"}},
      {"an exact actor", {{"actor", S("user:b")}}, {"devicex", "device.revoke"}},
      {"after: oldest first",
       {{"after", J(std::to_string(ids[1]))}},
       {"devices.list", "devicex", "org.set"}},
      {"before: newest first",
       {{"before", J(std::to_string(ids[2]))}},
       {"device.revoke", "device"}},
      {"limit", {{"limit", J("2")}}, {"org.set", "devicex"}},
      {"since the future", {{"since", S("2999-01-01T00:00:00Z")}}, {}},
      {"until the past", {{"until", S("2000-01-01T00:00:00Z")}}, {}},
  };
  // All cases read the same five rows, and queries add none, so the order of the cases doesn't
  // matter.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Verbs(Rows("audit", "query", c.args)), c.want);
  }
  // The stored line: its detail as JSON, its hashes in standard base64.
  boost::json::value last = Rows("audit", "query", {{"limit", J("1")}}).as_array().at(0);
  EXPECT_EQ(json::Marshal(last.at("detail")), R"({"n":"org.set"})");
  EXPECT_EQ(std::string(last.at("hash").as_string()),
            Value(fmt::format("SELECT encode(hash, 'base64') FROM audit WHERE id = {}", ids[4])));
  // The ids need not exist, because the refusal comes from the arguments before any row is read.
  Response both = Op("audit", "query", {{"after", J("1")}, {"before", J("9")}});
  EXPECT_EQ(both.code, "refused");
  EXPECT_EQ(both.error, "refused by policy: after or before, not both");
}

TEST_F(AuditVerbs, ExportPagesMatchTheSpanAndTheChain) {
  std::vector<std::pair<std::string, std::string>> lines;
  // Twelve rows against a limit of 10 give one full page and one short one, which covers both
  // outcomes of the next cursor.
  for (int i = 0; i < 12; ++i) lines.push_back({"user:a", fmt::format("org.step{}", i)});
  std::vector<int64_t> ids = Write(lines);
  ASSERT_EQ(ids.size(), 12u);

  // The filter arguments other than the time range are not read here.
  Args first{
      {"limit", J("10")}, {"actor", S("user:nobody")}, {"verb", S("nothing")}, {"before", J("2")}};
  // If actor, verb or before were applied, this page would be short or empty, so ten rows show
  // that they are ignored.
  boost::json::value page = Rows("audit", "export", first);
  ASSERT_EQ(page.at("rows").as_array().size(), 10u);
  // ids[9] is the tenth and last row of the full page.
  EXPECT_EQ(page.at("next").as_int64(), ids[9]);
  EXPECT_EQ(page.at("org_id").as_string(), org);
  EXPECT_EQ(page.at("retention").as_string(),
            "Audit is kept 365 days, then deleted automatically.");
  // Index 3 is used so that there is a row before it: its prev_hash must equal the stored hash of
  // ids[2], which is the link an offline check follows.
  const auto& row = page.at("rows").as_array().at(3).as_object();
  EXPECT_EQ(row.at("id").as_int64(), ids[3]);
  EXPECT_EQ(std::string(row.at("detail").as_string()),
            Value(fmt::format("SELECT detail::text FROM audit WHERE id = {}", ids[3])));
  EXPECT_EQ(std::string(row.at("hash").as_string()),
            Value(fmt::format("SELECT encode(hash, 'hex') FROM audit WHERE id = {}", ids[3])));
  EXPECT_EQ(std::string(row.at("prev_hash").as_string()),
            Value(fmt::format("SELECT encode(hash, 'hex') FROM audit WHERE id = {}", ids[2])));
  // Parsing the time and formatting it again must give the same text, so no digits are lost on the
  // way.
  Result<Time> ts = ParseRFC3339(std::string(row.at("ts").as_string()));
  ASSERT_TRUE(ts);
  EXPECT_EQ(FormatRFC3339Nano(*ts), row.at("ts").as_string());

  // The short last page says there is no next one.
  boost::json::value rest = Rows("audit", "export", {{"after", J(std::to_string(ids[9]))}});
  // Rows 11 and 12 remain after ids[9], and with fewer rows than the limit next stays 0.
  ASSERT_EQ(rest.at("rows").as_array().size(), 2u);
  EXPECT_EQ(rest.at("next").as_int64(), 0);
  // A limit out of range reads 1000: one short page.
  for (std::string_view limit : {"0", "1000", "5000"}) {
    boost::json::value all = Rows("audit", "export", {{"limit", J(limit)}});
    EXPECT_EQ(all.at("rows").as_array().size(), 12u) << limit;
    EXPECT_EQ(all.at("next").as_int64(), 0) << limit;
  }

  // Control's span of the same range ends where the export does.
  boost::json::value span = Rows("audit", "span", {});
  // With no since or until the span covers the same default range as the export, so its count,
  // ends and last hash can be compared with the pages above.
  EXPECT_EQ(span.at("rows").as_int64(), 12);
  EXPECT_EQ(span.at("first_id").as_int64(), ids[0]);
  EXPECT_EQ(span.at("last_id").as_int64(), ids[11]);
  EXPECT_EQ(span.at("last_hash"), rest.at("rows").as_array().at(1).at("hash"));
  Response bad = Op("audit", "span", {{"until", S("tomorrow")}});
  EXPECT_EQ(bad.error, "refused by policy: until: want an RFC 3339 time (2026-10-12T09:00:00Z)");

  // The chain checks out, then an altered line is named.
  EXPECT_EQ(Rows("audit", "verify", {}).at("rows").as_int64(), 12);
  // Changing the actor by SQL leaves the stored hash as it was, so recomputing it no longer
  // matches. This has to come after the passing check, as the chain stays broken for the rest of
  // the test.
  Sql(fmt::format("UPDATE audit SET actor = 'user:mallory' WHERE id = {}", ids[5]));
  Response broken = Op("audit", "verify", {});
  EXPECT_FALSE(broken.ok);
  // The error must name the altered row itself, ids[5], not the one chained after it.
  EXPECT_EQ(broken.error, fmt::format("audit: row {} was altered", ids[5]));
}

TEST_F(AuditVerbs, AcceptanceListIsAuditedEvenWhenEmpty) {
  // Counted before the call, so the test depends on the increase and not on what the fixture has
  // already written.
  int64_t before = AuditLines(ParsedOrg(org));
  boost::json::value rows = Rows("acceptance", "list", {{"device", S("dev_none")}});
  EXPECT_EQ(json::Marshal(rows), "[]");
  // Exactly one line is added although the list is empty: asking for the records is what gets
  // audited, not finding some.
  EXPECT_EQ(AuditLines(ParsedOrg(org)), before + 1);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || actor"), "acceptance.list operator:local");
}

TEST_F(AuditVerbs, DoctorReportsInstanceChecksInItsAnswer) {
  // Sorts the key names, so the comparison shows which fields are present and not their order.
  auto keys = [](const boost::json::value& v) {
    std::vector<std::string> out;
    for (const auto& kv : v.as_object()) out.emplace_back(kv.key());
    std::ranges::sort(out);
    return out;
  };
  using V = std::vector<std::string>;
  // No org is given, and for the operator that leaves the instance checks alone.
  Response op = Do(api.server(), ctx, api.Operator(), "doctor", "run", {});
  ASSERT_TRUE(op.ok) << op.error;
  auto got = json::Parse(op.result.text);
  ASSERT_TRUE(got);
  // No job runner here: no audit-lock report.
  EXPECT_EQ(keys(*got), (V{"controller_id", "jobs", "schema_version", "signer"}));
  EXPECT_GT(got->at("schema_version").as_int64(), 0);
  EXPECT_TRUE(got->at("jobs").is_array()) << op.result.text;
  // This fixture runs no signer: its failure is reported, not raised.
  EXPECT_TRUE(std::string(got->at("signer").as_string()).starts_with("FAIL: "));
  // With a job runner, its audit-lock report.
  core::ports::testing::FakeJobs(core).AuditLockReport = [](const Context&) {
    // Fills one org, one open entry and the plain fields, so nested values are covered. The Unix
    // time 1900000000 must read back as 2030-03-17T17:46:40Z, and the times left unset come out as
    // year 1.
    return korvel::Result<core::AuditLockReport>(
        core::AuditLockReport{.orgs = {{"org_a", {.timeouts = 2, .idle_kills = 1}}},
                              .other_idle_kills = 3,
                              .open = {{.org = "org_a",
                                        .opened_at = FromUnixSeconds(1'900'000'000),
                                        .why = "timeouts",
                                        .paged = true}},
                              .rule = "r"});
  };
  Response jobs = Do(api.server(), ctx, api.Operator(), "doctor", "run", {});
  ASSERT_TRUE(jobs.ok) << jobs.error;
  // Compared as exact text, so field names, their order and the form of unset times are pinned as
  // clients see them.
  EXPECT_EQ(
      json::Marshal(json::Parse(jobs.result.text)->at("audit_lock")),
      R"({"orgs":{"org_a":{"timeouts":2,"idle_kills":1,"last_timeout":"0001-01-01T00:00:00Z",)"
      R"("last_idle_kill":"0001-01-01T00:00:00Z","timeouts_recent":0}},"other_idle_kills":3,)"
      R"("open":[{"org":"org_a","opened_at":"2030-03-17T17:46:40Z","why":"timeouts",)"
      R"("paged":true}],"rule":"r"})");

  // A viewer session takes the org path without naming an org, as it checks its own by default.
  Sess viewer = stepup.Seed("viewer");
  Principal v = api.Caller(viewer, {Role::kViewer});
  // The relay findings are the edge subsystem's: without them the org's
  // check refuses rather than leave them out.
  Response unbuilt = Do(api.server(), ctx, v, "doctor", "run", {});
  // The error from the org's findings fails the whole run; it is not folded into the answer as a
  // "FAIL: " text like the instance checks.
  EXPECT_EQ(unbuilt.error, "core: relayFindings isn't built in this build");

  // An org that can't be shown ends the run, instance checks and all.
  Response gone =
      Do(api.server(), ctx, api.Operator(), "doctor", "run", {.args = {{"org", S("org_none")}}});
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.code, "not_found");
}

// An instance read that fails is reported inside the answer: the schema
// level as the signer's failure is, never as a level of 0; the job runs as
// null.
TEST_F(AuditVerbs, DoctorReportsAnUnreadableInstanceCheck) {
  // Takes away read access to the two tables behind the schema level and the job runs, so both
  // reads fail while the rest of the run can go on.
  Sql("REVOKE SELECT ON schema_migrations, job_runs FROM korvel_control");
  Response op = Do(api.server(), ctx, api.Operator(), "doctor", "run", {});
  // Granted again before any assertion, because a failing ASSERT leaves the test at once and would
  // keep the tables unreadable for whatever runs next on this database.
  Sql("GRANT SELECT ON schema_migrations, job_runs TO korvel_control");
  ASSERT_TRUE(op.ok) << op.error;
  auto got = json::Parse(op.result.text);
  ASSERT_TRUE(got);
  // The type is checked first, since as_string() throws on a number.
  ASSERT_TRUE(got->at("schema_version").is_string()) << op.result.text;
  std::string level(got->at("schema_version").as_string());
  EXPECT_TRUE(level.starts_with("FAIL: ")) << level;
  // The database's own reason must come through, so an operator can tell a missing right from
  // other failures.
  EXPECT_NE(level.find("permission denied"), std::string::npos) << level;
  EXPECT_TRUE(got->at("jobs").is_null()) << op.result.text;
}

}  // namespace verbs_audit_test
}  // namespace korvel::adminapi
