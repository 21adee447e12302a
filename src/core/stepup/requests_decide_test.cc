/*
 * Drives a change request through each step after filing (deciding, withdrawing, putting back,
 * reading, checking target devices) and then compares the returned text with the request row, the
 * event log and the audit lines. The tests build on one fixture, which files a request with
 * FileRequest and reads the tables with SQL, so a wrong write shows even when the call reports
 * success. Event numbers run per org and a filing takes the first, which is why a single request's
 * decision is expected at seq 2. The clock is the fixture's "now", moved by hand to reach expiry.
 * The digest's exact input is pinned separately, without a database.
 */
#include "core/stepup/requests_decide.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "core/service/audit.h"
#include "core/service/errors.h"
#include "core/stepup/requests.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core {
namespace requests_decide_test {

using namespace std::chrono_literals;
using testing::PeopleFixture;

// An argument's value must itself be JSON, so the name is wrapped in quotes: Rename("a") carries
// "a" with its quotes. Nothing is escaped, so a name holding a quote or backslash would give a
// broken item.
RequestItem Rename(std::string name) {
  return {.noun = "device", .verb = "rename", .args = {{"name", {"\"" + name + "\""}}}};
}

// Folds success and failure into one string, so a single EXPECT_EQ covers both and a call that
// wrongly succeeds prints as "<ok>" next to the refusal expected.
std::string Text(const Status& st) { return st ? "<ok>" : st.error().text(); }

class RequestDecideTest : public PeopleFixture {
 protected:
  // Every successful filing also appends a pending event and so moves the org's event numbers on;
  // count filings when expecting a seq. On failure the check is recorded but the test goes on with
  // an empty view, whose empty id then makes the later checks fail too.
  RequestView File(const std::string& org, std::string user = "usr_F0000000000000000000000000",
                   std::vector<std::string> targets = {}) {
    Result<RequestView> v = FileRequest(core, ctx,
                                        {.Org = org,
                                         .Kind = RequestKind::kChange,
                                         .Title = "Rename",
                                         .Reason = "why",
                                         .Items = {Rename("a")},
                                         .NeedsRole = Role::kTech,
                                         .Targets = std::move(targets),
                                         .User = ParsedPerson(user),
                                         .ActorRole = "requester"});
    EXPECT_TRUE(v) << v.error().text();
    return v ? *v : RequestView{};
  }
  // cols is pasted into the SQL as it stands. concat_ws leaves out null arguments altogether, so a
  // null column would shift the fields instead of showing as empty; callers therefore ask for "x
  // IS NULL", which prints as t or f.
  std::string Row(const std::string& id, std::string_view cols) {
    return Value(fmt::format("SELECT concat_ws('|', {}) FROM requests WHERE id = '{}'", cols, id));
  }
  // The two nullable columns are given "-" because concat_ws would otherwise drop them. A plain
  // approval of the first request thus ends in "pending|approved|-|f".
  std::string LastEvent(std::string_view org) {
    return Value(fmt::format(
        "SELECT concat_ws('|', seq, actor, actor_role, coalesce(from_state, '-'), to_state, "
        "coalesce(encode(final_hash, 'hex'), '-'), self_approved) FROM request_events WHERE "
        "org_id = '{}' ORDER BY seq DESC LIMIT 1",
        org));
  }
  // An approval by someone other than the default filer, with SelfApproved left at its default,
  // which the event shows as f.
  RequestDecision Approve(std::string actor = "user:usr_t") {
    return {.State = RequestState::kApproved, .Actor = std::move(actor), .ActorRole = "tech"};
  }
};

TEST_F(RequestDecideTest, TheDecisionsShapeIsCheckedBeforeAnything) {
  OrgID org = SeedOrg();
  RequestView v = File(org.Text());
  // One item more than the limit of 20.
  std::vector<RequestItem> many(21, Rename("x"));
  struct Case {
    const char* name;
    RequestDecision d;
    std::string want;
    // Tells the two kinds of failure apart: true for kErrRefused, whose text starts "refused by
    // policy", false for a "core:" error about a decision the function can't take at all.
    bool refusal;
  } cases[] = {
      {"approved with an empty final list",
       {.State = RequestState::kApproved,
        .Actor = "user:usr_t",
        .Final = std::vector<RequestItem>{}},
       "core: approved carries no final items",
       false},
      {"declined with a final list",
       {.State = RequestState::kDeclined, .Actor = "user:usr_t", .Final = std::vector{Rename("b")}},
       "core: declined carries no final items",
       false},
      {"edited without items",
       {.State = RequestState::kEditedApproved, .Actor = "user:usr_t"},
       "refused by policy: an edited request holds 1 to 20 items",
       true},
      {"edited with 21 items",
       {.State = RequestState::kEditedApproved, .Actor = "user:usr_t", .Final = many},
       "refused by policy: an edited request holds 1 to 20 items",
       true},
      {"edited item not JSON",
       {.State = RequestState::kEditedApproved,
        .Actor = "user:usr_t",
        .Final = std::vector<RequestItem>{{.noun = "tag", .verb = "add", .args = {{"t", {"x"}}}}}},
       "refused by policy: item tag add: argument t isn't JSON",
       true},
      {"unknown decision",
       {.State = RequestState::kLapsed, .Actor = "user:usr_t"},
       R"(core: no decision "lapsed")",
       false},
      {"long decline reason",
       {.State = RequestState::kDeclined,
        .Actor = "user:usr_t",
        .DeclineReason = std::string(2001, 'n')},
       "refused by policy: a decline reason is at most 2000 characters",
       true},
  };
  // All cases share one pending request. That works only because each fails without touching it; a
  // case that got through would make the ones after it meet a decided request.
  for (const Case& c : cases) {
    Status st = DecideRequest(core, ctx, org, v.id, c.d);
    EXPECT_EQ(Text(st), c.want) << c.name;
    // A wrongly successful status has no error to read; the comparison above has already reported
    // it.
    if (!st) {
      EXPECT_EQ(Is(st.error(), kErrRefused), c.refusal) << c.name;
    }
  }
  // The single event is the filing's own, so none of the failed decisions left a trace.
  EXPECT_EQ(Row(v.id, "state, decided_by IS NULL"), "pending|t");
  EXPECT_EQ(Count(fmt::format("FROM request_events WHERE org_id = '{}'", org)), 1);
}

// Three requests in one org, so the event numbers run on: filed 1, approved 2, filed 3, edited 4,
// filed 5, declined 6.
TEST_F(RequestDecideTest, ApproveEditDeclineRecordRowEventAndAudit) {
  OrgID org = SeedOrg();

  RequestView plain = File(org.Text());
  // The actor is the request's own filer. The flag comes from the caller, and the row, event and
  // audit line must all repeat it.
  ASSERT_TRUE(DecideRequest(core, ctx, org, plain.id,
                            {.State = RequestState::kApproved,
                             .Actor = "user:usr_F0000000000000000000000000",
                             .ActorRole = "admin",
                             .SelfApproved = true}));
  // decided_at is compared inside the SQL and comes back as t, so the test doesn't depend on how
  // the database prints a timestamp.
  EXPECT_EQ(Row(plain.id, "state, decided_by, decided_at = '" + TS(now) +
                              "', final_items IS NULL, self_approved, decline_reason IS NULL"),
            "approved|user:usr_F0000000000000000000000000|t|t|t|t");
  EXPECT_EQ(LastEvent(org), "2|user:usr_F0000000000000000000000000|admin|pending|approved|-|t");
  // The whole detail is compared, so a key added to or lost from the audit line fails here. The
  // doubled braces are fmt's escape for single ones.
  EXPECT_EQ(
      LastAudit(org, "actor || ' ' || verb || ' ' || detail::text"),
      fmt::format(
          R"(user:usr_F0000000000000000000000000 request.approve {{"state": "approved", "items_hash": "{}", )"
          R"("requested_by": "user:usr_F0000000000000000000000000", "self_approved": true}})",
          plain.items_hash));

  RequestView edited = File(org.Text());
  // The final list differs from the filed one in both content and length, so a mix-up between
  // items and final_items can't go unnoticed. An item without arguments is accepted.
  std::vector<RequestItem> final_items = {Rename("b"), {.noun = "tag", .verb = "add"}};
  // Computed here from the items; the row, the event, the audit line and the shown view must all
  // carry this same hash.
  std::string final_hash = HexEncode(*RequestItemsHash(final_items));
  ASSERT_TRUE(DecideRequest(core, ctx, org, edited.id,
                            {.State = RequestState::kEditedApproved,
                             .Actor = "user:usr_t",
                             .ActorRole = "tech",
                             .Final = final_items}));
  EXPECT_EQ(Row(edited.id, "state, encode(final_hash, 'hex'), self_approved"),
            "edited-approved|" + final_hash + "|f");
  EXPECT_EQ(LastEvent(org),
            fmt::format("4|user:usr_t|tech|pending|edited-approved|{}|f", final_hash));
  // An edited approval is audited under the same verb as a plain one. The audit line names final
  // items by noun and verb only: the new name "b" is not in it, just the hash that covers it.
  EXPECT_EQ(LastAudit(org,
                      "verb || ' ' || (detail->>'final_hash') || ' ' || "
                      "(detail->'final_items')::text"),
            "request.approve " + final_hash + R"( ["device rename", "tag add"])");
  Result<RequestView> shown = ShowRequest(core, ctx, org, edited.id, "");
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_EQ(shown->final_items, final_items);
  EXPECT_EQ(shown->final_hash, final_hash);
  // Approving with edits leaves the filed items as they were, next to the final ones.
  EXPECT_EQ(shown->items, std::vector{Rename("a")});

  // A decline with an empty reason stores the empty text, which the free text leaves out.
  RequestView declined = File(org.Text());
  // The reason holds only blanks and a control character, and nothing of it remains once cleaned.
  ASSERT_TRUE(DecideRequest(core, ctx, org, declined.id,
                            {.State = RequestState::kDeclined,
                             .Actor = "user:usr_t",
                             .ActorRole = "tech",
                             .DeclineReason = " \x01 "}));
  // Null and empty text are asked for separately, since a declined request keeps an empty reason
  // and not a null one.
  EXPECT_EQ(Row(declined.id, "state, decline_reason IS NOT NULL, decline_reason = ''"),
            "declined|t|t");
  EXPECT_EQ(LastAudit(org, "verb"), "request.decline");
  auto text = RequestFreeText(core, ctx, org, declined.id, "");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(json::Marshal(text->second), R"({"title":"Rename","reason":"why"})");
  EXPECT_EQ(text->first.state, RequestState::kDeclined);
  EXPECT_EQ(text->first.targets_digest, "");

  // Decided requests are decided once.
  EXPECT_EQ(Text(DecideRequest(core, ctx, org, declined.id, Approve())),
            fmt::format("refused by policy: request {} is declined: only a pending request is "
                        "decided",
                        declined.id));
  // The id is well formed but was never filed, so the answer is "not found" and not a refusal
  // about its state.
  EXPECT_TRUE(Is(DecideRequest(core, ctx, org, "req_01ARZ3NDEKTSV4RRFFQ69G5FAV", Approve()).error(),
                 kErrNotFound));
}

// Both calls need the org's request lock before they read, so whichever comes second finds the
// request already approved. Without that order both could read "pending" and both succeed. The
// rounds give different interleavings a chance.
TEST_F(RequestDecideTest, TwoApproversAtOnceOneWins) {
  OrgID org = SeedOrg();
  for (int round = 0; round < 5; ++round) {
    RequestView v = File(org.Text());
    Status a, b;
    // Each thread writes its own status, and both are read only after the joins, so the test
    // itself has no data race.
    std::thread ta([&] { a = DecideRequest(core, ctx, org, v.id, Approve("user:usr_a")); });
    std::thread tb([&] { b = DecideRequest(core, ctx, org, v.id, Approve("user:usr_b")); });
    ta.join();
    tb.join();
    // Exactly one must succeed: two successes and two failures both make the sides equal.
    ASSERT_NE(bool(a), bool(b)) << Text(a) << " / " << Text(b);
    const Status& lost = a ? b : a;
    EXPECT_EQ(Text(lost), fmt::format("refused by policy: request {} is approved: only a pending "
                                      "request is decided",
                                      v.id));
    // The filing and the winner's decision; the loser must not append an event.
    EXPECT_EQ(Count(fmt::format("FROM request_events WHERE request_id = '{}'", v.id)), 2);
  }
}

TEST_F(RequestDecideTest, AnOverdueRequestExpiresInsteadOfBeingDecided) {
  OrgID org = SeedOrg();
  RequestView v = File(org.Text());
  // The boundary itself counts as overdue: at expires_at exactly, the request can no longer be
  // decided.
  now = v.expires_at;
  EXPECT_EQ(Text(DecideRequest(core, ctx, org, v.id, Approve())),
            fmt::format("refused by policy: request {} is expired: only a pending request is "
                        "decided",
                        v.id));
  // The refusal took its expiry with it; the next read expires it for good.
  EXPECT_EQ(Row(v.id, "state"), "pending");
  // Listing is a read that also writes: it expires the overdue request and commits that, as the
  // row shows below.
  auto listed = ListRequests(core, ctx, org, "", "", 0);
  ASSERT_TRUE(listed) << listed.error().text();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].state, RequestState::kExpired);
  EXPECT_EQ(Row(v.id, "state"), "expired");
  // Seq 2 follows the filing directly, so the refused decision used up no number.
  EXPECT_EQ(LastEvent(org), "2|system:request-expiry|system|pending|expired|-|f");
  // Expiry is recorded in the event log but writes no audit line.
  EXPECT_EQ(AuditLines(org), 1);  // the filing's only
}

TEST_F(RequestDecideTest, OnlyTheFilerWithdrawsAPendingRequest) {
  OrgID org = SeedOrg();
  const std::string filer = "usr_" + std::string(26, 'F'), someone = "usr_" + std::string(26, 'X');
  RequestView v = File(org.Text(), filer);
  // The role given is "tech", which doesn't help: only the person is matched against the filer,
  // and anyone else learns no more than for an unknown id.
  Status other = WithdrawRequest(core, ctx, org, v.id, ParsedPerson(someone), "tech");
  EXPECT_TRUE(!other && Is(other.error(), kErrNotFound)) << Text(other);
  ASSERT_TRUE(WithdrawRequest(core, ctx, org, v.id, ParsedPerson(filer), "requester"));
  EXPECT_EQ(Row(v.id, "state"), "withdrawn");
  EXPECT_EQ(LastEvent(org), "2|user:" + filer + "|requester|pending|withdrawn|-|f");
  EXPECT_EQ(LastAudit(org, "actor || ' ' || verb || ' ' || detail::text"),
            "user:" + filer + " request.withdraw {}");
  // The filer, unlike a stranger, is told the state that stands in the way.
  EXPECT_EQ(Text(WithdrawRequest(core, ctx, org, v.id, ParsedPerson(filer), "requester")),
            fmt::format("refused by policy: request {} is withdrawn: only a pending request is "
                        "withdrawn",
                        v.id));
}

TEST_F(RequestDecideTest, PutBackOnlyByTheSameDecisionStillStanding) {
  OrgID org = SeedOrg();
  RequestView v = File(org.Text());
  std::vector<RequestItem> final_items = {Rename("z")};
  std::string final_hash = HexEncode(*RequestItemsHash(final_items));
  // The same decision value is passed to DecideRequest and later to UnclaimRequest, which matches
  // the request's state and decider against it.
  RequestDecision by_a{.State = RequestState::kEditedApproved,
                       .Actor = "user:usr_a",
                       .ActorRole = "admin",
                       .Final = final_items,
                       .SelfApproved = false};
  ASSERT_TRUE(DecideRequest(core, ctx, org, v.id, by_a));

  // Someone who didn't decide it can't put it back.
  RequestDecision by_b = by_a;
  // Only the actor differs, so the refusal below can rest on nothing but the decider.
  by_b.Actor = "user:usr_b";
  const std::string changed =
      fmt::format("refused by policy: request {} changed meanwhile: read it again", v.id);
  EXPECT_EQ(Text(UnclaimRequest(core, ctx, org, v.id, "boom", by_b)), changed);

  ASSERT_TRUE(UnclaimRequest(core, ctx, org, v.id, "device gone", by_a));
  // Putting back clears every column the decision filled, leaving the request as open to a new
  // decision as when it was filed.
  EXPECT_EQ(Row(v.id,
                "state, decided_by IS NULL, decided_at IS NULL, final_items IS NULL, "
                "final_hash IS NULL, self_approved"),
            "pending|t|t|t|t|f");
  // The event keeps the final hash although the row has just lost it, so the log still tells which
  // edited list failed to apply.
  EXPECT_EQ(LastEvent(org),
            fmt::format("3|user:usr_a|admin|edited-approved|pending|{}|f", final_hash));
  // The error text goes into the audit detail; the put-back is recorded under the decider's name.
  EXPECT_EQ(
      LastAudit(org, "actor || ' ' || verb || ' ' || detail::text"),
      R"(user:usr_a request.apply_failed {"error": "device gone", "state": "edited-approved"})");

  // Put back, then decided again by b: a's late put-back changes nothing.
  ASSERT_TRUE(DecideRequest(core, ctx, org, v.id, by_b));
  // The state is edited-approved again, just as a left it, so the state alone would let this
  // through. The decider is what shows that the decision is no longer a's.
  EXPECT_EQ(Text(UnclaimRequest(core, ctx, org, v.id, "late", by_a)), changed);
  EXPECT_EQ(Row(v.id, "state, decided_by"), "edited-approved|user:usr_b");
  EXPECT_TRUE(
      Is(UnclaimRequest(core, ctx, org, "req_01ARZ3NDEKTSV4RRFFQ69G5FAV", "x", by_a).error(),
         kErrNotFound));
}

TEST_F(RequestDecideTest, ARequesterFilterShowsOnlyTheirOwn) {
  OrgID org = SeedOrg();
  RequestView mine = File(org.Text(), "usr_ME000000000000000000000000");
  const std::string them = "usr_" + std::string(26, 'T');
  RequestView theirs = File(org.Text(), them);
  // Leaves one request pending and one withdrawn, so the state filter has something to tell apart.
  ASSERT_TRUE(WithdrawRequest(core, ctx, org, theirs.id, ParsedPerson(them), "requester"));

  auto ids = [&](std::string_view filter, std::string_view state) {
    std::vector<std::string> out;
    auto l = ListRequests(core, ctx, org, filter, state, 0);
    EXPECT_TRUE(l) << l.error().text();
    if (l) {
      for (const RequestView& v : *l) out.push_back(v.id);
    }
    return out;
  };
  EXPECT_EQ(ids("user:usr_ME000000000000000000000000", ""), std::vector{mine.id});
  EXPECT_EQ(ids("", ""), (std::vector{theirs.id, mine.id}));  // newest first
  EXPECT_EQ(ids("", "withdrawn"), std::vector{theirs.id});
  // Both filters apply at once: this person's only request is pending, so nothing matches.
  EXPECT_EQ(ids("user:usr_ME000000000000000000000000", "withdrawn"), std::vector<std::string>{});

  // Someone else's request gives the same error as a missing one, through both reading calls; the
  // empty filter further down finds it.
  Result<RequestView> shown =
      ShowRequest(core, ctx, org, theirs.id, "user:usr_ME000000000000000000000000");
  EXPECT_TRUE(!shown && Is(shown.error(), kErrNotFound));
  auto text = RequestFreeText(core, ctx, org, theirs.id, "user:usr_ME000000000000000000000000");
  EXPECT_TRUE(!text && Is(text.error(), kErrNotFound));
  EXPECT_TRUE(ShowRequest(core, ctx, org, theirs.id, ""));
  EXPECT_TRUE(ShowRequest(core, ctx, org, mine.id, "user:usr_ME000000000000000000000000"));

  // A listed view carries neither items nor targets digest, and targets is [].
  auto l = ListRequests(core, ctx, org, "user:usr_ME000000000000000000000000", "", 0);
  ASSERT_TRUE(l && l->size() == 1);
  std::string listed = json::Marshal((*l)[0]);
  // The items key is absent altogether, while targets stays as an empty array, so a reader of the
  // JSON can rely on the latter.
  EXPECT_EQ(listed.find("\"items\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"targets\":[]"), std::string::npos) << listed;
}

// The text hashed is written out in full because key names, their order and the escaping all enter
// the digest. Changing any of them changes the digest of an unchanged device, and an approver
// holding an earlier one would be refused.
TEST(TargetsDigest, WritesEachDeviceInItsFixedShape) {
  store::db::Device d{.id = "dev_a",
                      .kid = "k1",
                      .kind = DeviceKind::kEndpoint,
                      .name = "pc<1>",
                      .status = DeviceStatus::kActive,
                      .groups = {"b", "a"},
                      .zone = "lab",
                      .posture = "managed",
                      .profiles = {},
                      .host_pub = {0xab, 0x01},
                      .allow_rekey = true,
                      .ring = "2"};
  // A device that exists writes an empty list as [], a gone one writes null and sets Gone. The
  // gone entry keeps its id, so a deleted target still counts in the digest.
  std::string want =
      R"([{"ID":"dev_a","Status":"active","Name":"pc\u003c1\u003e","Kind":"endpoint","Kid":"k1",)"
      R"("HostPub":"ab01","Zone":"lab","Posture":"managed","Ring":"2","Site":"",)"
      R"("AllowRekey":true,"TLSServing":false,"Gone":false,"Groups":["a","b"],"Profiles":[]},)"
      R"({"ID":"dev_b","Status":"","Name":"","Kind":"","Kid":"","HostPub":"","Zone":"",)"
      R"("Posture":"","Ring":"","Site":"","AllowRekey":false,"TLSServing":false,"Gone":true,)"
      R"("Groups":null,"Profiles":null}])";
  // The first 32 hex digits stand for 16 of the hash's 32 bytes.
  EXPECT_EQ(targetsDigest({"dev_a", "dev_b"}, {&d, nullptr}),
            HexEncode(Sha256(want)).substr(0, 32));
  // No targets still gives a real digest, that of "[]", and not an empty string.
  EXPECT_EQ(targetsDigest({}, {}), HexEncode(Sha256("[]")).substr(0, 32));
}

TEST_F(RequestDecideTest, TheTargetsCheckSeesDeviceChanges) {
  OrgID org = SeedOrg();
  std::string a = SeedDevice(org, "pc-a");
  std::string b = SeedDevice(org, "pc-b");

  RequestView none = File(org.Text());
  Result<RequestView> shown_none = ShowRequest(core, ctx, org, none.id, "");
  ASSERT_TRUE(shown_none) << shown_none.error().text();
  EXPECT_EQ(shown_none->targets_digest, HexEncode(Sha256("[]")).substr(0, 32));
  // No targets: passes whatever digest is named.
  EXPECT_TRUE(CheckRequestTargets(core, ctx, org, none.id, "anything", {}));

  // The ids b, a, b must give the same digest as a, b: they are sorted and repeats dropped before
  // hashing.
  RequestView twice = File(org.Text(), "usr_F0000000000000000000000000", {b, a, b});
  RequestView once = File(org.Text(), "usr_G0000000000000000000000000", {a, b});
  auto digest = [&](const RequestView& v) {
    Result<RequestView> s = ShowRequest(core, ctx, org, v.id, "");
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->targets_digest : std::string();
  };
  std::string seen = digest(twice);
  EXPECT_EQ(seen.size(), 32u);
  EXPECT_EQ(seen, digest(once));
  EXPECT_TRUE(CheckRequestTargets(core, ctx, org, twice.id, seen, twice.targets));

  const std::string changed = fmt::format(
      "refused by policy: request {}'s target devices changed as it was approved: read it again "
      "(request show)",
      twice.id);
  // Written straight to the table, as a change made by someone else between showing and approving
  // would appear. fmt turns the doubled braces into the array literal {x}.
  Sql(fmt::format("UPDATE devices SET groups = '{{x}}' WHERE id = '{}'", a));
  EXPECT_EQ(Text(CheckRequestTargets(core, ctx, org, twice.id, seen, twice.targets)), changed);
  // Taken anew so that the next refusal comes from the deletion alone; with the earlier digest,
  // the changed groups would already cause it.
  seen = digest(twice);
  Sql(fmt::format("DELETE FROM devices WHERE id = '{}'", b));
  EXPECT_EQ(Text(CheckRequestTargets(core, ctx, org, twice.id, seen, twice.targets)), changed);
  // A deleted device changes the digest instead of failing the read, so the request can still be
  // shown.
  EXPECT_NE(digest(twice), seen);
}

TEST_F(RequestDecideTest, AppliedInOneSharedTransactionAllOrNothing) {
  OrgID org = SeedOrg();
  std::string dev = SeedDevice(org, "pc");
  RequestView v = File(org.Text(), "usr_F0000000000000000000000000", {dev});
  Result<RequestView> shown = ShowRequest(core, ctx, org, v.id, "");
  ASSERT_TRUE(shown) << shown.error().text();
  // Counted after the filing, whose own audit line is thereby part of the baseline.
  int64_t lines = AuditLines(org);

  // The items' own audit lines name the request; a failing item takes the
  // decision and the check with it.
  auto apply = [&](bool item_fails) {
    // The calls inside take sctx, which carries the shared transaction, so they join it instead of
    // committing on their own. An error returned from this function rolls all of it back. Passing
    // ctx by mistake would take the decision out of the transaction.
    return core.DB->Shared(ctx, org, [&](const Context& sctx) -> Status {
      KORVEL_TRY(DecideRequest(core, sctx, org, v.id, Approve()));
      KORVEL_TRY(CheckRequestTargets(core, sctx, org, v.id, shown->targets_digest, v.targets));
      // Derived from sctx, so it keeps the shared transaction and adds the request id that the
      // audit line picks up.
      Context item = WithRequest(sctx, v.id);
      return core.DB->InOrg(item, org, [&](store::Tx& tx) -> Status {
        // Written before the failure on purpose: the unchanged line count afterwards shows that
        // the rollback took it too.
        AuditJSON(item, tx, "user:usr_t", "device.rename", dev, R"(["pc","pc-2"])");
        if (item_fails) return Fail(Refusef("name taken"));
        return Ok();
      });
    });
  };
  EXPECT_FALSE(apply(true));
  EXPECT_EQ(Row(v.id, "state"), "pending");
  EXPECT_EQ(Count(fmt::format("FROM request_events WHERE request_id = '{}'", v.id)), 1);
  EXPECT_EQ(AuditLines(org), lines);

  // The same request can be approved now only because the failed run left it pending. The digest
  // shown at the start still matches, since the item writes an audit line but changes no device.
  ASSERT_TRUE(apply(false));
  EXPECT_EQ(Row(v.id, "state"), "approved");
  // The detail was given as an array, which has no place for a key, so it appears under "value"
  // beside "request".
  EXPECT_EQ(LastAudit(org, "verb || ' ' || detail::text"),
            fmt::format(R"(device.rename {{"value": ["pc", "pc-2"], "request": "{}"}})", v.id));
}

TEST_F(RequestDecideTest, PagingTheEventLog) {
  OrgID org = SeedOrg();
  // Zero-padded to 26 digits, which gives five different filers with ids of the usual length.
  for (int i = 0; i < 5; ++i) File(org.Text(), fmt::format("usr_{:026}", i));
  std::vector<int64_t> seen;
  int64_t last = 0;
  // Each page starts after the last seq seen: 1 and 2, 3 and 4, 5, then an empty page that ends
  // the loop. If "after" included its own seq, event 5 would come back for ever.
  for (;;) {
    auto page = RequestEvents(core, ctx, org, last, 2);
    ASSERT_TRUE(page) << page.error().text();
    if (page->empty()) break;
    EXPECT_LE(page->size(), 2u);
    for (const RequestEvent& e : *page) {
      seen.push_back(e.seq);
      EXPECT_EQ(e.to_state, "pending");
      // A SHA-256 hash as hex: 32 bytes, two digits each.
      EXPECT_EQ(e.items_hash.size(), 64u);
    }
    last = page->back().seq;
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 3, 4, 5}));

  // The default page is 200 and the largest 1000.
  std::string rid = Value(fmt::format("SELECT id FROM requests WHERE org_id = '{}' LIMIT 1", org));
  // Adds events 6 to 1205 directly, 1200 rows, which puts the log above the largest page. They all
  // point at one existing request, since only their number matters here.
  Sql(fmt::format(
      "INSERT INTO request_events (org_id, seq, request_id, actor, actor_role, to_state, "
      "items_hash, needs_role) SELECT '{0}', s, '{1}', 'system:t', 'system', 'pending', "
      "sha256('x'), 'tech' FROM generate_series(6, 1205) s",
      org, rid));
  auto all = RequestEvents(core, ctx, org, 0, 5000);
  ASSERT_TRUE(all) << all.error().text();
  EXPECT_EQ(all->size(), 1000u);
  auto dflt = RequestEvents(core, ctx, org, 0, 0);
  ASSERT_TRUE(dflt) << dflt.error().text();
  EXPECT_EQ(dflt->size(), 200u);
  // Ending at seq 200 shows that the default page holds the first 200 events after 0, not just any
  // 200.
  EXPECT_EQ(dflt->back().seq, 200);
}

}  // namespace requests_decide_test
}  // namespace korvel::core
