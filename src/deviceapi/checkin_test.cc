/*
 * Drives check-ins end to end through a test machine's client and compares the answer with the
 * rows left in the database. Most tests follow one pattern: seed a machine and its device, build a
 * request with Req, change one thing, send it with Checkin, then read columns, events and the
 * key's counter. The counter tells how far a request got: it stays put when a request is refused
 * before or inside the transaction, and moves when the transaction commits. Core steps that live
 * behind ports are swapped for fakes, and the clock is fixed where a limit must be hit exactly.
 */
#include "deviceapi/checkin.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/random.h"
#include "base/timefmt.h"
#include "core/core.h"
#include "core/ports/edge_plane.h"
#include "core/ports/releases.h"
#include "core/ports/testing/edge_plane.h"
#include "core/ports/testing/releases.h"
#include "core/release/failures.h"
#include "deviceapi/test_fixture.h"
#include "protocol/codes.h"
#include "protocol/layout.h"
#include "protocol/records.h"
#include "store/conn.h"

namespace korvel::deviceapi {
namespace checkin_test {

using protocol::client::ClientOutcome;
using testing::Machine;

// "ok", or the refusal an answer carries as "code: reason".
std::string Outcome(const ClientOutcome& out) {
  // The three results are kept apart so that a failed comparison shows its cause: no answer at
  // all, an answer that carries a refusal, or success. The result must be tested first, because
  // the lines below dereference it.
  if (!out.result) return "no answer: " + (out.status ? "" : out.status.error().text());
  if (out.result->error.empty()) return "ok";
  return out.result->error + ": " + out.result->reason;
}

// Pairs a request builder and a sender with probes into the database, so that a test can check
// both the answer and what was stored for it.
class CheckinTest : public testing::DeviceAPIFixture {
 protected:
  // A check-in of m's machine (dev empty: found by its key).
  static protocol::CheckinReq Req(Machine& m, std::string_view dev = "") {
    protocol::CheckinReq r;
    // Assigns just the common part of the record, which the machine fills in for the check-in
    // operation. The members of the check-in itself keep their defaults until a test sets them.
    static_cast<protocol::ReqCommon&>(r) = m.Common(protocol::kOpCheckin);
    r.dev = std::string(dev);
    return r;
  }
  ClientOutcome Checkin(Machine& m, const protocol::CheckinReq& r) {
    return m.Do(ctx, protocol::kOpCheckin, r);
  }

  // Takes an SQL expression and not just a column name, so a test can ask for "last_seen IS NOT
  // NULL" and compare with "true". A NULL reads as "<null>".
  std::string Col(std::string_view expr, const std::string& dev) {
    return Value(fmt::format("SELECT {} FROM devices WHERE id = '{}'", expr, dev));
  }
  int64_t Audits(std::string_view verb, const std::string& subject) {
    return Count(fmt::format("FROM audit WHERE verb = '{}' AND subject = '{}'", verb, subject));
  }
};

// What a machine reports holding after opening an answer's documents.
protocol::Have HaveOf(const protocol::client::OpenedDocs& docs, int64_t trust) {
  // The trust epoch is passed in because the loop has no branch for a trust document. Document
  // kinds that aren't named here are skipped, so a new kind needs its own line or the machine
  // would never report holding it.
  protocol::Have h{.trust = trust};
  for (const auto& [kind, doc] : docs.docs) {
    if (kind == "cert") h.cert = doc.fp;
    if (kind == "config") h.config = doc.fp;
    if (kind == "names") h.names = doc.fp;
    if (kind == "nft") h.nft = doc.fp;
    if (kind == "tls") h.tls = doc.fp;
    if (kind == "splash-tls") h.splash_tls = doc.fp;
    if (kind == "placement") h.placement = doc.fp;
    if (kind == "node") h.node = doc.fp;
    if (kind == "nat64") h.nat64 = doc.fp;
  }
  return h;
}

// The first check-in of an active device issues and delivers its documents
// (the trust document first while it holds an older epoch); reporting them
// back makes the certificate live and delivers nothing again.
TEST_F(CheckinTest, ActiveDeviceGetsItsDocumentsThenNothingNew) {
  Machine m = NewMachine();
  std::string dev = ActiveDevice(m);
  protocol::CheckinReq first = Req(m);
  // -1 lies below the org's epoch, so the trust document is due and has to come before the others.
  first.have.trust = -1;
  first.caps = {"watch.v1"};
  ClientOutcome got = Checkin(m, first);
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got.result->status, "active");
  EXPECT_EQ(got.result->dev, dev);
  // This request lists watch.v1 and expects watch to be true; the second one lists no capability
  // and expects false. 900 and 90 are the defaults of an org without its own settings.
  EXPECT_EQ(got.result->next, (protocol::Next{.checkin_s = 900, .jitter_s = 90, .watch = true}));
  EXPECT_FALSE(got.result->update);
  // Asserted and not just expected, since front() below needs a list that isn't empty.
  ASSERT_GE(got.result->docs.size(), 2u);
  EXPECT_EQ(got.result->docs.front().text, std::string(AsText(TrustEnvelope(org))));
  auto opened = m.client->OpenDocs(*got.result);
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE(opened->docs.contains("cert"));
  EXPECT_TRUE(opened->docs.contains("config"));
  EXPECT_EQ(Col("caps", dev), "{watch.v1}");
  EXPECT_NE(Col("last_seen", dev), "<null>");

  protocol::CheckinReq again = Req(m);
  // Echoes the fingerprints just received. The certificate's fingerprint is what proves that the
  // machine holds it, and the unchanged others are what leaves nothing to deliver.
  again.have = HaveOf(*opened, TrustEpoch(org));
  ClientOutcome second = Checkin(m, again);
  ASSERT_EQ(Outcome(second), "ok");
  EXPECT_TRUE(second.result->docs.empty());
  EXPECT_EQ(second.result->next->watch, false);
  EXPECT_EQ(Count(fmt::format("FROM issued_certs WHERE device_id = '{}' AND state = 'live'", dev)),
            1);
  // Two committed check-ins, one counter step each.
  EXPECT_EQ(Hwm(m), 2);
}

// Bounds checked before any database work: the key has no device, so a
// request that reached the transaction would commit its counter and answer
// "unknown device".
TEST_F(CheckinTest, RequestBoundsRefuseBeforeTheTransaction) {
  protocol::AgentInfo bad_layout{.os = "linux", .pki = protocol::AgentPKI{.cert = "/tmp/c"}};
  // The expected texts of some cases come from running the check itself, so they follow its
  // wording. The assertions make sure that the sample input really is refused, without which
  // error() below would have nothing to read.
  Status layout = protocol::CheckLayout(bad_layout, "endpoint");
  ASSERT_FALSE(layout);
  Status carried = protocol::CheckCarried(std::string(8193, 'h'), "", std::nullopt);
  ASSERT_FALSE(carried);
  // Each case edits an otherwise valid request, so the one edit accounts for the refusal.
  struct Case {
    std::string name;
    std::function<void(protocol::CheckinReq&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"33 events", [](auto& r) { r.events.assign(33, {.t = 1, .code = "x"}); },
       "policy_denied: at most 32 events"},
      {"257 tls_csrs",
       [](auto& r) {
         // The requests are keyed by name, so each entry needs a name of its own: with a repeated
         // one the count would stay below 257 and the bound would not be passed.
         for (int i = 0; i < 257; ++i) r.tls_csrs[fmt::format("z{}.example", i)] = "csr";
       },
       "policy_denied: at most 256 tls_csrs"},
      {"carried statement over its bound",
       [](auto& r) { r.home_statement = std::string(8193, 'h'); },
       "policy_denied: " + As<protocol::ProtoError>(carried.error())->Detail},
      {"tech check-in with acceptances",
       [](auto& r) {
         // Any text that isn't empty selects the tech branch. This one needn't be a real mint,
         // because both tech cases are refused before techCheckin is called.
         r.tech_mint = "tm_x";
         r.accepted = {{.doc = "terms", .version = "1.0.0", .sha256 = std::string(64, 'a')}};
       },
       "policy_denied: accepted: not on a tech check-in"},
      {"tech check-in with a foreign layout",
       [&](auto& r) {
         r.tech_mint = "tm_x";
         r.agent = bad_layout;
       },
       "policy_denied: " + layout.error().text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = NewMachine();
    SeedKey(m);
    protocol::CheckinReq r = Req(m);
    c.edit(r);
    EXPECT_EQ(Outcome(Checkin(m, r)), c.want);
    // The counter is still 0, which shows that no transaction committed. The same key with a valid
    // request would have moved it to 1 even though it has no device.
    EXPECT_EQ(Hwm(m), 0);
  }

  // A body whose members don't decode into the record.
  Machine m = NewMachine();
  SeedKey(m);
  // Starts from a valid body and replaces one member with a value of the wrong type, then sends it
  // through DoBody, because the typed record can't hold a string in events.
  boost::json::value body = boost::json::parse(json::Marshal(Req(m)));
  body.as_object()["events"] = "none";
  EXPECT_EQ(Outcome(m.client->DoBody(ctx, protocol::kOpCheckin, boost::json::serialize(body))),
            "policy_denied: body");
  EXPECT_EQ(Hwm(m), 0);
}

// 32 events pass and are stored, each detail cut at the last whole
// character within 512 bytes: a cut inside a multi-byte character would
// fail the insert and the whole check-in.
TEST_F(CheckinTest, EventsAreStoredWithDetailsCutAtACharacter) {
  Machine m = NewMachine();
  // A suspended device is enough here: its report is stored although its standing gives it no
  // documents.
  std::string dev = SeedDevice(m, "suspended");
  protocol::CheckinReq r = Req(m);
  // The limit counts bytes, not characters. 511 bytes and a 2-byte character make 513, so the
  // character goes as a whole and 511 bytes remain; 510 and a 3-byte one also make 513 and leave
  // 510. 508 and a 4-byte one make exactly 512, so nothing is cut.
  const std::vector<std::pair<std::string, std::string>> details = {
      {std::string(511, 'a') + "\xC3\xA9" + "tail", std::string(511, 'a')},      // é at 511
      {std::string(510, 'b') + "\xE2\x82\xAC" + "tail", std::string(510, 'b')},  // € at 510
      {std::string(508, 'c') + "\xF0\x9F\x98\x80", std::string(508, 'c') + "\xF0\x9F\x98\x80"},
      {"short", "short"},
  };
  // Fills the request to exactly the permitted 32; the events past the four samples have an empty
  // detail. Each gets its own millisecond, by which its row is found again below.
  for (size_t i = 0; i < 32; ++i)
    r.events.push_back({.t = 1700000000000 + static_cast<int64_t>(i),
                        .code = "note",
                        .detail = i < details.size() ? details[i].first : ""});
  ClientOutcome got = Checkin(m, r);
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got.result->status, "suspended");
  EXPECT_EQ(Count(fmt::format("FROM events WHERE device_id = '{}' AND code = 'note'", dev)), 32);
  // The numeric cast keeps the milliseconds. Integer division would turn 1700000000000 and
  // 1700000000001 into the same second, and the lookup would miss the rows or mix them up.
  for (size_t i = 0; i < details.size(); ++i)
    EXPECT_EQ(Value(fmt::format("SELECT detail FROM events WHERE device_id = '{}' AND t = "
                                "to_timestamp({}::numeric / 1000)",
                                dev, 1700000000000 + static_cast<int64_t>(i))),
              details[i].second)
        << i;
}

// The answer follows the standing, first match wins: moved, forgotten,
// unknown, leaving, then the device's status. Each of these commits the
// counter.
TEST_F(CheckinTest, StandingDecidesTheAnswer) {
  // The members after want matter only where want is "ok"; a refused case leaves the loop before
  // they are compared.
  struct Case {
    std::string name;
    // Seeds the machine's state in its org; the dev to send.
    std::function<std::string(Machine&)> seed;
    int64_t held = 0;  // the trust epoch the machine holds
    std::string want;  // Outcome
    std::string status;
    bool dev_set = false;  // the answer names the seeded device
    bool trust_doc = false;
  };
  // Moves the device's row to the archive. The copy has to come before the delete, since
  // afterwards the SELECT would find no row to copy.
  auto archive = [&](const std::string& id) {
    Sql(fmt::format(
        "INSERT INTO devices_archive (id, org_id, row, reason) SELECT id, org_id, to_jsonb(d), "
        "'reaped' FROM devices d WHERE id = '{0}'; DELETE FROM devices WHERE id = '{0}'",
        id));
  };
  // An active device in an org of that status.
  auto in_org = [&](std::string status) {
    // The status is captured by value because the returned function outlives this call and its
    // parameter.
    return [&, status](Machine& m) {
      std::string id = SeedDevice(m, "active");
      Sql(fmt::format("UPDATE orgs SET status = '{}' WHERE id = '{}'", status, m.org));
      return id;
    };
  };
  // Makes the org's current trust document name another controller, which is what counts as moved.
  // The device's own row is left as it was.
  auto other_controller = [&](Machine& m) {
    Sql(fmt::format(
        "UPDATE trust_docs SET controller_id = 'ctl_elsewhere' WHERE org_id = '{}' AND state = "
        "'current'",
        m.org));
  };
  const std::vector<Case> cases = {
      {"key without a device",
       [&](Machine& m) {
         SeedKey(m);
         return std::string();
       },
       0, "not_found: unknown device"},
      {"another device's id",
       [&](Machine& m) {
         // The key has a device of its own, but the request names one that belongs to another key
         // of the same org. The answer must be the same as for a device that doesn't exist, so
         // that it doesn't reveal the other one.
         SeedDevice(m);
         Machine other = NewMachine(m.org);
         return SeedDevice(other, "suspended");
       },
       0, "not_found: unknown device"},
      {"archived device",
       [&](Machine& m) {
         std::string id = SeedDevice(m, "suspended");
         archive(id);
         return id;
       },
       0, "ok", "forgotten"},
      {"another device's id, this key's device archived",
       [&](Machine& m) {
         // The archived device of the key decides, not the id that was sent: the same foreign id
         // gives "unknown device" while the key's own device still exists.
         archive(SeedDevice(m, "suspended"));
         Machine other = NewMachine(m.org);
         return SeedDevice(other, "suspended");
       },
       0, "ok", "forgotten"},
      {"a device text not of its form",
       [&](Machine& m) {
         // The key's active device isn't used as a fallback when the request sends a text that
         // can't be an id. Leaving the text empty is the way to be found by the key.
         SeedDevice(m, "active");
         return std::string("dev_1");
       },
       0, "not_found: unknown device"},
      {"this key's device's id in lower case",
       [&](Machine& m) {
         std::string id = SeedDevice(m, "active");
         // The cast to unsigned char is needed because tolower is undefined for negative char
         // values. The ids are compared as written, so the lower-case form is no match even for
         // the device's own key.
         for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return id;
       },
       0, "not_found: unknown device"},
      {"a device text not of its form, this key's device archived",
       [&](Machine& m) {
         archive(SeedDevice(m, "suspended"));
         return std::string("dev_1");
       },
       0, "ok", "forgotten"},
      {"deleted org", in_org("deleted"), 0, "ok", "forgotten"},
      {"leaving org", in_org("leaving"), 0, "ok", "suspended", true},
      {"pending org", in_org("pending"), 0, "ok", "suspended", true},
      {"moved, holding the new epoch",
       [&](Machine& m) {
         // The machine already holds epoch 0, the org's current one, so it has the document that
         // names the new controller and can be told "moved".
         std::string id = SeedDevice(m, "active");
         other_controller(m);
         return id;
       },
       0, "ok", "moved"},
      {"moved, holding an older epoch",
       [&](Machine& m) {
         // With epoch -1 the same org answers with the device's normal status and the trust
         // document. The machine first has to receive the document that tells it of the move;
         // "moved" is for a later check-in that reports the new epoch.
         std::string id = SeedDevice(m, "pending");
         other_controller(m);
         return id;
       },
       -1, "ok", "pending", true, true},
      {"pending device holding the current epoch",
       [&](Machine& m) { return SeedDevice(m, "pending"); }, 0, "ok", "pending", true},
      {"pending device holding an older epoch",
       [&](Machine& m) { return SeedDevice(m, "pending"); }, -1, "ok", "pending", true, true},
      {"revoked device", [&](Machine& m) { return SeedDevice(m, "revoked"); }, 0, "ok", "revoked",
       true},
      {"decommissioned device",
       [&](Machine& m) { return SeedDevice(m, "decommissioned", "relay"); }, 0, "ok",
       "decommissioned", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh org for each case, because some cases change the org's status or its trust document
    // and would otherwise decide the cases after them.
    std::string of = NewSignedOrg();
    ASSERT_FALSE(of.empty());
    Machine m = NewMachine(of);
    std::string dev = c.seed(m);
    protocol::CheckinReq r = Req(m, dev);
    r.have.trust = c.held;
    ClientOutcome got = Checkin(m, r);
    EXPECT_EQ(Outcome(got), c.want);
    // Compared before the refused cases leave the loop: "unknown device" is an answer of a
    // committed transaction and uses up the counter, unlike a refusal that rolls back.
    EXPECT_EQ(Hwm(m), 1);
    if (!got.result || !got.result->error.empty()) continue;
    EXPECT_EQ(got.result->status, c.status);
    // The answers for moved and forgotten name no device, even where the request sent an id.
    EXPECT_EQ(got.result->dev, c.dev_set ? dev : "");
    EXPECT_EQ(got.result->epoch, 0);
    // The whole list is compared, so a document that isn't due fails the case just as a missing
    // one does.
    std::vector<json::RawJson> want_docs;
    if (c.trust_doc) want_docs.push_back({std::string(AsText(TrustEnvelope(of)))});
    EXPECT_EQ(got.result->docs, want_docs);
  }
}

// An active device silent for longer than its limit turns "dormant",
// audited once; exactly the limit stays active.
TEST_F(CheckinTest, DormancyIsStrictlyLongerThanTheLimit) {
  // The clock is fixed. With a running one, time would pass between seeding and the check-in, and
  // "exactly 60 days" would already be over the limit.
  const Time t = Clock();
  core.Now = [t] { return t; };
  using std::chrono::days;
  using std::chrono::seconds;
  struct Case {
    std::string name;
    std::chrono::microseconds
        silent;             // since the last check-in, or since enrolment when never seen
    bool seen;              // it has checked in before
    std::string own_limit;  // the device's dormant_after; empty: none
    std::string want;
  };
  // The cases sit one second around each limit. For a limit of a day and an hour, a day and 3599
  // seconds is one second short and stays active; for a limit of a day, a day and one second is
  // over.
  const std::vector<Case> cases = {
      {"exactly 60 days", days(60), true, "", "active"},
      {"60 days and a second", days(60) + seconds(1), true, "", "dormant"},
      {"never seen, enrolled 60 days and a second ago", days(60) + seconds(1), false, "",
       "dormant"},
      {"never seen, enrolled 60 days ago", days(60), false, "", "active"},
      {"its own limit of a day, passed", days(1) + seconds(1), true, "1 day", "dormant"},
      {"its own limit of a day and an hour, not passed", days(1) + seconds(3599), true,
       "1 day 01:00:00", "active"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = NewMachine();
    std::string since = FormatRFC3339Nano(t - c.silent);
    // The enrolment time is set in all cases and last_seen only for a device that has checked in,
    // which tests that the silence of a device never seen is counted from its enrolment.
    std::string extra = fmt::format("created_at = '{}'", since);
    if (c.seen) extra += fmt::format(", last_seen = '{}'", since);
    if (!c.own_limit.empty()) extra += fmt::format(", dormant_after = '{}'", c.own_limit);
    std::string dev = ActiveDevice(m, "endpoint", extra);
    // The second round finds the state that the first one left. A dormant device must stay dormant
    // without a second audit entry, and its own check-in must not wake it.
    for (int i = 0; i < 2; ++i) {
      ClientOutcome got = Checkin(m, Req(m));
      ASSERT_EQ(Outcome(got), "ok");
      EXPECT_EQ(got.result->status, c.want);
      // The requests report no documents as held, so an active device is sent its documents both
      // times, while a dormant one gets none.
      EXPECT_EQ(got.result->docs.empty(), c.want == "dormant");
    }
    EXPECT_EQ(Col("status", dev), c.want);
    EXPECT_EQ(Audits("device.dormant", dev), c.want == "dormant" ? 1 : 0);
  }
}

// What the health report keeps depends on the device's kind.
TEST_F(CheckinTest, HealthIsReducedByKind) {
  protocol::EdgeInstanceCounters counters{.state = 1, .hosts_main = 3};
  // A state outside the accepted range. The counters that carry it are left out of what is stored,
  // but the check-in itself still succeeds.
  protocol::EdgeInstanceCounters out_of_range{.state = 9};
  struct Case {
    std::string kind;
    protocol::Health health;
    bool edge_kept;
    bool wedge_kept;
  };
  // Edge counters are kept for a relay or a lighthouse and dropped for an endpoint. The lighthouse
  // counts work the other way round, and must also make sense: 2 of 3 is kept, 4 of 3 is dropped.
  const std::vector<Case> cases = {
      {"relay", {.edge = counters}, true, false},
      {"lighthouse", {.edge = counters}, true, false},
      {"relay", {.edge = out_of_range}, false, false},
      {"endpoint", {.edge = counters}, false, false},
      {"endpoint", {.lighthouses_answering = 2, .lighthouses_total = 3}, false, true},
      {"mobile", {.lighthouses_answering = 4, .lighthouses_total = 3}, false, false},
      {"relay", {.lighthouses_answering = 2, .lighthouses_total = 3}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    Machine m = NewMachine();
    std::string dev = SeedDevice(m, "suspended", c.kind);
    protocol::CheckinReq r = Req(m);
    r.health = c.health;
    ASSERT_EQ(Outcome(Checkin(m, r)), "ok");
    // The question mark is the jsonb operator for "has this key", so the test asks whether the
    // member was stored at all, not what it holds.
    EXPECT_EQ(Col("health ? 'edge'", dev), c.edge_kept ? "true" : "false");
    EXPECT_EQ(Col("health ? 'lighthouses_total'", dev), c.wedge_kept ? "true" : "false");
  }
}

// The legal acceptances a person's device reports are recorded with its
// check-in; a wrong one refuses it (checked before anything is stored).
TEST_F(CheckinTest, AcceptancesOfAPersonsDeviceAreRecorded) {
  Machine m = NewMachine();
  std::string dev = SeedDevice(m, "suspended", "mobile");
  protocol::CheckinReq r = Req(m);
  protocol::Acceptance terms{
      .doc = "terms", .version = "1.0.0", .sha256 = std::string(64, 'a'), .at = r.ts};
  r.accepted = {terms};
  ASSERT_EQ(Outcome(Checkin(m, r)), "ok");
  EXPECT_EQ(Count(fmt::format("FROM acceptances WHERE device_id = '{}' AND doc = 'terms'", dev)),
            1);

  protocol::CheckinReq bad = Req(m);
  // Spoils one member of the acceptance that was just recorded, so the digest's form alone can be
  // the reason for the refusal.
  terms.sha256 = "not hex";
  bad.accepted = {terms};
  Status want = protocol::CheckAccepted(bad.accepted, bad.ts);
  ASSERT_FALSE(want);
  EXPECT_EQ(Outcome(Checkin(m, bad)), "policy_denied: " + want.error().text());
  // Still 1 from the first check-in: the refused one has not used up its counter.
  EXPECT_EQ(Hwm(m), 1);
}

// A refusal inside the check-in's transaction rolls back all of it, the
// counter acceptance included.
TEST_F(CheckinTest, RefusalInTheTransactionRollsBackEverything) {
  // The edge library's steps left out.
  core::ports::testing::FakeEdge(core).RecordEdgeHost =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::RecordEdgeHost);
  core::ports::testing::FakeEdge(core).LatchGateway =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::LatchGateway);
  core::ports::testing::FakeEdge(core).LatchSiteRelay =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::LatchSiteRelay);
  protocol::AgentInfo bad_layout{.os = "linux", .pki = protocol::AgentPKI{.cert = "/tmp/c"}};
  Status layout = protocol::CheckLayout(bad_layout, "endpoint");
  ASSERT_FALSE(layout);
  protocol::GatewayCounters too_many;
  // 65 distinct names, because a repeated one would not add an entry. The check is asked first for
  // its own refusal, which the case then expects word for word.
  for (int i = 0; i < 65; ++i) too_many.denied[fmt::format("d{}", i)] = 1;
  Status counters = too_many.Check();
  ASSERT_FALSE(counters);
  // The kind matters as much as the edit: the gateway and relay cases without an edit are refused
  // merely because an active device of that kind needs a step that isn't built.
  struct Case {
    std::string name;
    std::string kind;
    std::function<void(protocol::CheckinReq&)> edit;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"agent layout", "endpoint", [&](auto& r) { r.agent = bad_layout; },
       "policy_denied: " + layout.error().text()},
      {"acceptances from a kind without a person", "lighthouse",
       [](auto& r) {
         r.accepted = {{.doc = "terms", .version = "1.0.0", .sha256 = std::string(64, 'a')}};
       },
       "policy_denied: accepted: a lighthouse device has no person to accept"},
      {"gateway counters from a lighthouse", "lighthouse",
       [](auto& r) { r.health.gateway = protocol::GatewayCounters{}; },
       "policy_denied: only a gateway reports gateway counters"},
      {"gateway counters out of bounds", "gateway", [&](auto& r) { r.health.gateway = too_many; },
       "policy_denied: " + counters.error().text()},
      {"edge-host report without the edge step", "edgehost",
       [](auto& r) { r.health.edge_host = protocol::EdgeHostReport{.role = "host"}; },
       "policy_denied: core: RecordEdgeHost isn't built in this build"},
      {"active gateway without the latch", "gateway", [](auto&) {},
       "policy_denied: core: LatchGateway isn't built in this build"},
      {"active relay without the latch", "relay", [](auto&) {},
       "policy_denied: core: LatchSiteRelay isn't built in this build"},
      {"update failure without the release step", "endpoint",
       [](auto& r) {
         // The plain note comes first, so an event that could have been stored precedes the one
         // that fails. The count of 0 events below then shows that the note was undone too.
         r.events = {{.t = 1, .code = "note"}, {.t = 2, .code = "update_failed"}};
       },
       "policy_denied: core: RecordReleaseFailure isn't built in this build"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = NewMachine();
    std::string dev = ActiveDevice(m, c.kind);
    protocol::CheckinReq r = Req(m);
    // A well-formed key that a successful check-in would store. It gives the transaction one more
    // column to write, and so one more trace to look for after the rollback.
    r.host_pub_next = B64UrlEncode(RandomBytes(32));
    c.edit(r);
    EXPECT_EQ(Outcome(Checkin(m, r)), c.want);
    EXPECT_EQ(Hwm(m), 0);
    // Both columns are tested in one expression, which is "true" only if neither was written.
    EXPECT_EQ(Col("last_seen IS NULL AND host_pub_next IS NULL", dev), "true");
    EXPECT_EQ(Count(fmt::format("FROM events WHERE device_id = '{}'", dev)), 0);
  }
}

// With the edge and release steps installed, the check-in hands them the
// device, its report and its events inside its transaction.
TEST_F(CheckinTest, EdgeAndReleaseStepsAreCalledWhenInstalled) {
  // Each fake adds one line with the arguments it was given, so that comparing the list checks
  // which step ran, how often and with what.
  std::vector<std::string> calls;
  core::ports::testing::FakeEdge(core).RecordEdgeHost = [&](const Context&, store::Tx& tx,
                                                            const protocol::EdgeHostReport& rep,
                                                            const store::db::Device& d) -> Status {
    // The org is read from the transaction and not from the device, which shows that the step is
    // handed a transaction bound to the right org.
    calls.push_back(fmt::format("edgehost {} {} {}", d.id, rep.role, tx.OrgID));
    return Ok();
  };
  core::ports::testing::FakeEdge(core).LatchSiteRelay = [&](const Context&, store::Tx&, bool placed,
                                                            const store::db::Device& d,
                                                            const protocol::Health&) -> Status {
    calls.push_back(fmt::format("relay {} {}", d.id, placed));
    return Ok();
  };
  core::ports::testing::FakeEdge(core).LatchGateway = [&](const Context&, store::Tx&, Time,
                                                          const store::db::Device& d,
                                                          const protocol::Health& h) -> Status {
    calls.push_back(fmt::format("gateway {} {}", d.id, h.tunnel_up));
    return Ok();
  };
  core::ports::testing::FakeReleases(core).RecordReleaseFailure =
      [&](const Context&, store::Tx&, std::string_view o, std::string_view d,
          std::string_view detail, Time at) -> Status {
    // The org is noted as a comparison and the time in milliseconds, so the line for an event with
    // t = 5 ends in 5.
    calls.push_back(fmt::format("release {} {} {} {}", o == org, d, detail, UnixMilli(at)));
    return Ok();
  };
  struct Case {
    std::string kind;
    std::function<void(protocol::CheckinReq&)> edit;
    std::string want;  // with {dev} for the device id
  };
  const std::vector<Case> cases = {
      {"edgehost", [](auto& r) { r.health.edge_host = protocol::EdgeHostReport{.role = "host"}; },
       "edgehost {dev} host {org}"},
      {"relay", [](auto&) {}, "relay {dev} false"},
      {"gateway", [](auto& r) { r.health.tunnel_up = true; }, "gateway {dev} true"},
      {"endpoint",
       [](auto& r) { r.events = {{.t = 5, .code = "update_failed", .detail = "{\"kind\":1}"}}; },
       "release true {dev} {\"kind\":1} 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    calls.clear();
    Machine m = NewMachine();
    std::string dev = ActiveDevice(m, c.kind);
    protocol::CheckinReq r = Req(m);
    c.edit(r);
    Checkin(m, r);  // the delivery after the commit may refuse an edge kind's certificate
    // Since the answer isn't looked at, last_seen is what shows that the transaction with the step
    // in it was committed.
    EXPECT_EQ(Col("last_seen IS NOT NULL", dev), "true");
    std::string want = c.want;
    // Fills the real ids into the expected line. Just the first occurrence is replaced, which is
    // enough because no pattern holds a placeholder twice.
    for (auto [k, v] : {std::pair{std::string("{dev}"), dev}, {std::string("{org}"), org}})
      if (size_t at = want.find(k); at != std::string::npos) want.replace(at, k.size(), v);
    // The list must hold exactly this line, so a step meant for another kind of device fails the
    // case as well.
    EXPECT_EQ(calls, std::vector<std::string>{want});
  }
}

// The update offer sends every offered component, never a withheld one,
// and no member when nothing is offered or the resolution fails.
TEST_F(CheckinTest, UpdateOfferLeavesOutWithheldVersions) {
  // offers is a Result, so a case can stand for a failed resolution as well as for a set of
  // offers.
  struct Case {
    std::string name;
    Result<core::DeviceOffers> offers;
    std::optional<protocol::Update> want;
  };
  core::DeviceOffers both{.offers = {{"agent",
                                      {.component = "agent",
                                       .version = "1.4.0",
                                       .manifest_url = "https://rel.example/agent/1.4.0"}},
                                     {"dadaze",
                                      {.component = "dadaze",
                                       .version = "2.0.0",
                                       .manifest_url = "https://rel.example/dadaze/2.0.0"}}}};
  core::DeviceOffers held = both;
  // A text in withheld marks the offer as held back. The entry itself stays in the map, so the
  // check-in has to look at the mark and not just at whether the component is there.
  held.offers["agent"].withheld = "ring canary only";
  core::DeviceOffers none = both;
  // The map is full but nothing in it may be sent. The answer must then have no update member at
  // all, not one without targets.
  for (auto& [_, o] : none.offers) o.withheld = "paused";
  const std::vector<Case> cases = {
      {"both offered", both,
       protocol::Update{
           .agent = protocol::UpdateTarget{"1.4.0", "https://rel.example/agent/1.4.0"},
           .dadaze = protocol::UpdateTarget{"2.0.0", "https://rel.example/dadaze/2.0.0"}}},
      {"agent withheld", held,
       protocol::Update{.dadaze =
                            protocol::UpdateTarget{"2.0.0", "https://rel.example/dadaze/2.0.0"}}},
      {"all withheld", none, std::nullopt},
      {"resolution fails", Fail("ring unreadable"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Installed anew in each round, so that the resolver returns the offers of the current case.
    core::ports::testing::FakeReleases(core).ResolveDevice =
        [&](const Context&, store::Store&, std::string_view, Time, const store::db::Device&) {
          return c.offers;
        };
    Machine m = NewMachine();
    ActiveDevice(m);
    ClientOutcome got = Checkin(m, Req(m));
    // Holds for the failing resolution too: an unreadable ring costs the device its update offer,
    // not its check-in.
    ASSERT_EQ(Outcome(got), "ok");
    EXPECT_EQ(got.result->update, c.want);
  }
  // The fake refers to this test's cases by reference, so it is taken out before they go out of
  // scope.
  core.Releases = core::ports::NoReleases();
}

// With the release plane's own resolver: the ladder's release for the
// device's ring is offered, a halted one is not, and an "update_failed"
// event is kept as a failed release.
TEST_F(CheckinTest, OffersTheLaddersReleaseAndRecordsItsFailure) {
  // Replaces the fixture's release port with the real one, so from here on offers and failures go
  // through the database tables.
  core::InitRelease(core);
  Time now = korvel::Now();
  auto at = [&](int64_t hours) { return FormatRFC3339(now + std::chrono::hours(hours)); };
  // The times of all four rings lie in the past, 72, 72, 48 and 24 hours ago, so the release is
  // due whichever ring the device is in. The doubled braces are fmt's escape for a single one.
  std::string doc = fmt::format(
      R"({{"type":"korvel-ladder","spec":1,"version":1,"issued_at":"{}","expires_at":"{}",)"
      R"("releases":[{{"component":"agent","version":"1.4.0","manifest_url":)"
      R"("https://rel.example/agent/1.4.0/manifest.json","security":false,"rings":)"
      R"({{"canary":"{}","early":"{}","main":"{}","late":"{}"}}}}]}})",
      at(-24), at(24 * 30), at(-72), at(-72), at(-48), at(-24));
  // Written straight into the table, numbered one above the highest version there, so that it is
  // the newest; in an empty table that is 0 + 1 = 1.
  Sql(fmt::format(
      "INSERT INTO release_ladder (version, doc, sig, expires_at) SELECT coalesce(max(version), "
      "0) + 1, convert_to('{}', 'UTF8'), '\\x00', now() + interval '30 days' FROM "
      "release_ladder",
      doc));
  Machine m = NewMachine();
  std::string dev = ActiveDevice(m);
  ClientOutcome got = Checkin(m, Req(m));
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_EQ(got.result->update,
            (protocol::Update{.agent = protocol::UpdateTarget{
                                  "1.4.0", "https://rel.example/agent/1.4.0/manifest.json"}}));

  // Halts the very component and version that was just offered. The same device asking again must
  // then get no offer.
  Sql("INSERT INTO release_halts (component, version, halted_by) VALUES ('agent', '1.4.0', 't')");
  protocol::CheckinReq r = Req(m);
  // The detail is JSON that the release step takes apart: kind, version, counter and detail each
  // end up in a column of the failure row. The halt doesn't keep the failure from being recorded.
  r.events = {{.t = 1,
               .code = "update_failed",
               .detail = R"({"kind":"agent","version":"1.4.0","counter":2,"detail":"boom"})"}};
  got = Checkin(m, r);
  ASSERT_EQ(Outcome(got), "ok");
  EXPECT_FALSE(got.result->update) << "a halted release is withheld";
  EXPECT_EQ(Value(fmt::format("SELECT component || ' ' || version || ' ' || counter || ' ' || "
                              "detail FROM release_failures WHERE device_id = '{}'",
                              dev)),
            "agent 1.4.0 2 boom");
  // A halt names a component and version but no org or device, so left open it would go on
  // withholding agent 1.4.0 for whatever else uses this database.
  Sql("UPDATE release_halts SET lifted_at = now(), lifted_by = 't'");
  core.Releases = core::ports::NoReleases();
}

// The check-in interval and jitter follow the org's settings; a setting of
// 0 gives the defaults.
TEST_F(CheckinTest, NextFollowsTheOrgSettings) {
  struct Case {
    std::string interval, jitter;  // JSON values; empty: not set
    int64_t want_interval, want_jitter;
  };
  // A stored 0 and a missing setting are separate ways to the same defaults: the first must not be
  // taken as "check in without a pause", the second has no row at all.
  const std::vector<Case> cases = {
      {"300", "30", 300, 30},
      {"0", "0", 900, 90},
      {"", "", 900, 90},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.interval);
    // Settings belong to an org, so each case gets its own and starts without those of the case
    // before.
    std::string of = NewSignedOrg();
    // An empty text skips the insert, which leaves the setting really absent. The upsert
    // overwrites a value the new org may already have.
    for (auto [key, value] :
         {std::pair{"checkin_interval_s", c.interval}, {"checkin_jitter_s", c.jitter}})
      if (!value.empty())
        Sql(
            fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', '{}', '{}') "
                        "ON CONFLICT (org_id, key) DO UPDATE SET value = EXCLUDED.value",
                        of, key, value));
    Machine m = NewMachine(of);
    ActiveDevice(m, "endpoint", "", NewCode(of));
    ClientOutcome got = Checkin(m, Req(m));
    ASSERT_EQ(Outcome(got), "ok");
    EXPECT_EQ(got.result->next,
              (protocol::Next{.checkin_s = c.want_interval, .jitter_s = c.want_jitter}));
  }
}

// An active device's TLS request goes to the TLS step after the commit (a
// request for no zone of the device is kept as a refused-request event);
// a check-in without one leaves no trace there.
TEST_F(CheckinTest, TLSRequestGoesToTheTLSStep) {
  for (bool with_csr : {true, false}) {
    SCOPED_TRACE(with_csr);
    Machine m = NewMachine();
    std::string dev = ActiveDevice(m);
    protocol::CheckinReq r = Req(m);
    // Random bytes belong to no zone of the device, so the TLS step refuses them. That is enough
    // here: the refusal leaves an event, which proves that the request got there, and the check-in
    // still succeeds.
    if (with_csr) r.tls_csr = B64UrlEncode(RandomBytes(40));
    ASSERT_EQ(Outcome(Checkin(m, r)), "ok");
    EXPECT_EQ(
        Count(fmt::format("FROM events WHERE device_id = '{}' AND code = 'tls_csr_refused'", dev)),
        with_csr ? 1 : 0);
  }
}

// A staged next host key is kept only as 32 bytes of strict unpadded
// base64url; anything else is ignored and the check-in succeeds.
TEST_F(CheckinTest, NextHostKeyIsStoredOnlyWhenWellFormed) {
  // The valid case needs the raw bytes as well, because the column is compared in Postgres's text
  // form of bytea, a \x followed by hex digits.
  Bytes key = RandomBytes(32);
  struct Case {
    std::string name, value, want;
  };
  // The invalid values each break one rule. 32 bytes are 43 characters in unpadded base64url, so
  // 31 bytes give too short a key, and one "=" after a good value makes 44 characters, which
  // strict decoding rejects.
  const std::vector<Case> cases = {
      {"32 bytes", B64UrlEncode(key), "\\x" + HexEncode(key)},
      {"31 bytes", B64UrlEncode(RandomBytes(31)), "<null>"},
      {"padded", B64UrlEncode(RandomBytes(32)) + "=", "<null>"},
      {"standard alphabet", StdB64Encode(key), "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = NewMachine();
    std::string dev = SeedDevice(m, "suspended");
    protocol::CheckinReq r = Req(m);
    r.host_pub_next = c.value;
    // The success is asserted for the malformed keys too, so a NULL column below means that the
    // key was ignored and not that the check-in was refused.
    ASSERT_EQ(Outcome(Checkin(m, r)), "ok");
    EXPECT_EQ(Col("host_pub_next", dev), c.want);
  }
}

// A committed hand-off leaves the claim record and moves a bridge device
// to v1.
TEST_F(CheckinTest, CommittedHandoffMovesTheBridgeDeviceToV1) {
  // The claim record holds the time of the hand-off. With a fixed clock it can be compared as one
  // complete text.
  const Time t = Clock();
  core.Now = [t] { return t; };
  Machine m = NewMachine();
  std::string dev =
      SeedDevice(m, "suspended", "endpoint", "transport = 'bridge', handoff_ready = true");
  protocol::CheckinReq r = Req(m);
  r.handoff_committed = true;
  ASSERT_EQ(Outcome(Checkin(m, r)), "ok");
  // Both changes are read together: the transport moves to v1 and handoff_ready is cleared in the
  // same check-in.
  EXPECT_EQ(Col("transport || ' ' || handoff_ready", dev), "v1 false");
  EXPECT_EQ(Col("last_claim", dev),
            fmt::format(R"({{"at": "{}", "epoch": 0, "committed": true}})", FormatRFC3339Nano(t)));

  // A device on another transport keeps it.
  Machine other = NewMachine();
  // Starts on v1 with handoff_ready set. The flag staying true shows that the update applies to
  // bridge devices and leaves the rest of such a row alone.
  std::string v1 = SeedDevice(other, "suspended", "endpoint", "handoff_ready = true");
  protocol::CheckinReq o = Req(other);
  o.handoff_committed = true;
  ASSERT_EQ(Outcome(Checkin(other, o)), "ok");
  EXPECT_EQ(Col("transport || ' ' || handoff_ready", v1), "v1 true");
}

// A gateway's known client address (through the local proxy's
// X-Forwarded-For) is recorded, an IPv4-mapped one as plain IPv4; an
// address egress can't use is not.
TEST_F(CheckinTest, GatewayRecordsTheAddressItWasSeenFrom) {
  // The latch has to succeed here, because an active gateway's check-in is rolled back when this
  // step refuses, and the address would be lost with it.
  core::ports::testing::FakeEdge(core).LatchGateway = [](const Context&, store::Tx&, Time,
                                                         const store::db::Device&,
                                                         const protocol::Health&) { return Ok(); };
  struct Case {
    std::string forwarded, want;
  };
  const std::vector<Case> cases = {
      {"198.51.100.7", "198.51.100.7"},
      {"::ffff:198.51.100.8", "198.51.100.8"},
      {"127.0.0.1", "<null>"},
      {"169.254.1.1", "<null>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forwarded);
    Machine m = NewMachine();
    std::string dev = ActiveDevice(m, "gateway");
    // Built by hand because the forwarding header has to be set, which the Checkin helper has no
    // way to do. The body is still a sealed check-in of this machine.
    net::ClientRequest req{.method = "POST", .path = "/v1/checkin"};
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("X-Forwarded-For", c.forwarded);
    req.body = Sealed(m, json::Marshal(Req(m)), false);
    auto got = raw->Do(ctx, req);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, 200);
    // Shows that the check-in was recorded, so a NULL address below comes from the choice of
    // address and not from a failed request.
    EXPECT_EQ(Col("last_seen IS NOT NULL", dev), "true");
    // host() gives the address of an inet value as text without a netmask, which lets it be
    // compared with the plain form.
    EXPECT_EQ(Col("host(seen_from)", dev), c.want);
  }
  // Puts the refusing step back in place of the fake.
  core::ports::testing::FakeEdge(core).LatchGateway =
      core::ports::testing::Unbuilt(&core::ports::EdgePlane::LatchGateway);
}

// Two requests of one key serialise on its counter row: a check-in waits
// while another transaction holds the row, and goes on once it ends.
TEST_F(CheckinTest, CheckinWaitsForTheKeysCounterRow) {
  Machine m = NewMachine();
  std::string dev = SeedDevice(m, "suspended");
  // A second connection is needed because a row lock holds back other transactions, not the one
  // that took it.
  auto holder = store::Conn::Connect(ctx, db().admin_url);
  ASSERT_TRUE(holder) << holder.error().text();
  // The transaction is begun and left open, so the lock on the key's row lasts until the COMMIT
  // below.
  ASSERT_TRUE((*holder)->ExecSimple(
      ctx, fmt::format("BEGIN; SELECT 1 FROM identity_keys WHERE kid = '{}' FOR UPDATE", m.Kid())));
  // done is atomic because it is read while the thread may be writing it. outcome needs no such
  // care: it is read only after join.
  std::atomic<bool> done = false;
  std::string outcome;
  std::thread t([&] {
    outcome = Outcome(Checkin(m, Req(m)));
    done = true;
  });
  // Gives the check-in ample time to finish if nothing held it back. That it hasn't, and that
  // last_seen is still NULL, means it waits before any of its writes can be seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_FALSE(done);
  EXPECT_EQ(Col("last_seen IS NULL", dev), "true");
  // The lock has to be released before the join, which would otherwise wait for a thread that is
  // itself waiting for the lock.
  ASSERT_TRUE((*holder)->ExecSimple(ctx, "COMMIT"));
  t.join();
  EXPECT_EQ(outcome, "ok");
  EXPECT_EQ(Col("last_seen IS NOT NULL", dev), "true");
  // The wait ended in one normal acceptance: the counter moved a single step and the request was
  // neither lost nor counted twice.
  EXPECT_EQ(Hwm(m), 1);
}

}  // namespace checkin_test
}  // namespace korvel::deviceapi
