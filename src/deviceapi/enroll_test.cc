#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/test_ids.h"
#include "core/netpolicy/policy.h"
#include "core/ports/edge_plane.h"
#include "core/ports/testing/edge_plane.h"
#include "deviceapi/test_fixture.h"
#include "protocol/codes.h"
#include "protocol/placement.h"
#include "signer/rpc/client.h"
#include "store/conn.h"
#include "store/db/models_devices.h"

namespace korvel::deviceapi {
namespace enroll_test {

using testing::Err;
using testing::Machine;

// What an answer says, as one text: "error reason" ("" and "" on success).
std::string Said(const protocol::client::ClientResult& r) { return r.error + " " + r.reason; }

class EnrollTest : public testing::DeviceAPIFixture {
 protected:
  // A request of the machine with a fresh host key and a hostname.
  protocol::EnrollReq Req(Machine& m, std::string_view code, std::string_view kind = "endpoint") {
    protocol::EnrollReq r;
    static_cast<protocol::ReqCommon&>(r) = m.Common("enroll");
    r.code = std::string(code);
    r.host_pub = B64UrlEncode(RandomBytes(32));
    r.kind = std::string(kind);
    r.hostname = fmt::format("host-{}", Serial());
    return r;
  }
  // The sealed answer, refusals included.
  protocol::client::ClientResult Enrol(Machine& m, const protocol::EnrollReq& r) {
    auto out = m.Do(ctx, "enroll", r);
    EXPECT_TRUE(out.result) << Err(out.status);
    return out.result ? *out.result : protocol::client::ClientResult{};
  }

  static std::string HashHex(std::string_view code) {
    auto h = protocol::HashCode(code);
    EXPECT_TRUE(h) << Err(h);
    return h ? HexEncode(*h) : "";
  }
  int64_t Used(std::string_view code) {
    return std::stoll(
        Value(fmt::format("SELECT used FROM join_codes WHERE hash = '\\x{}'", HashHex(code))));
  }
  int64_t Keys(const Machine& m) {
    return Count(fmt::format("FROM identity_keys WHERE kid = '{}'", m.Kid()));
  }
  int64_t DevicesOf(const Machine& m) {
    return Count(fmt::format("FROM devices WHERE kid = '{}'", m.Kid()));
  }
  std::string DeviceCol(const std::string& id, std::string_view col) {
    return Value(fmt::format("SELECT {} FROM devices WHERE id = '{}'", col, id));
  }
  int Failures() {
    limiter& redemptions = server().redemptions();
    MutexLock l(redemptions.mu);
    auto it = redemptions.fails.find("127.0.0.1");
    return it == redemptions.fails.end() ? 0 : static_cast<int>(it->second.size());
  }

  // An infra code bound to a kind and node name (and site).
  std::string InfraCode(std::string_view kind, std::string_view name, std::string_view site = "") {
    return NewCode(org, "infra", [&](core::MintCodeReq& r) {
      r.bound_kind = std::string(kind);
      r.bound_name = std::string(name);
      r.bound_site = std::string(site);
    });
  }

  // Hosted relays.
  struct Placed {
    Machine host;      // the edge host's device key
    std::string id;    // the placement
    std::string code;  // its join code
    std::string v6;    // the placement's address
  };

  // An edge host with one relay placement named "relay-<n>" whose code is minted.
  Placed NewPlacement() {
    Placed p{.host = NewMachine()};
    std::string host_dev = SeedDevice(p.host, "active", "edgehost");
    int n = Serial();
    int port = 40000 + n % 20000;
    p.id = NewID("plc");
    p.code = protocol::GenerateCode();
    p.v6 = Value(fmt::format("SELECT host(network(v6_prefix) + {}) FROM orgs WHERE id = '{}'",
                             70000 + n, org));
    placed_name = fmt::format("relay-{}", n);
    Sql(fmt::format(
        "INSERT INTO edge_hosts (device_id, org_id, kid, role, public_v4, port_lo, port_hi, cap) "
        "VALUES ('{0}', '{1}', '{2}', 'relay', '198.51.100.7', {3}, {3}, 4);"
        "INSERT INTO edge_ports (host, port, org_id, kind) VALUES ('{0}', {3}, '{1}', 'relay');"
        "INSERT INTO edge_placements (id, org_id, host_id, kind, name, port, v6_addr, image, code, "
        "code_hash, code_expires) VALUES ('{4}', '{1}', '{0}', 'relay', '{5}', {3}, '{6}', "
        "'sha256:{7}', 'x', '\\x{8}', now() + interval '1 hour');"
        "INSERT INTO join_codes (hash, org_id, kind, created_by, cap, expires_at, bound_kind, "
        "bound_name, bound_host, placement_id, creator_role) VALUES ('\\x{8}', '{1}', "
        "'placement', 'system:placement', 1, now() + interval '1 hour', 'relay', '{5}', '{2}', "
        "'{4}', 'operator')",
        host_dev, org, p.host.Kid(), port, p.id, placed_name, p.v6, std::string(64, 'c'),
        HashHex(p.code)));
    return p;
  }

  // The request of a relay machine for the placement, countersigned over
  // the given kind (the placement's when empty).
  protocol::EnrollReq PlacedReq(Machine& m, const Placed& p, std::string_view signed_kind = "") {
    protocol::EnrollReq r = Req(m, p.code, "relay");
    Bytes host_pub = *B64UrlDecode(r.host_pub);
    auto proof = protocol::CountersignPlacement(*p.host.key, org,
                                                signed_kind.empty() ? "relay" : signed_kind,
                                                placed_name, m.Kid(), host_pub);
    EXPECT_TRUE(proof) << Err(proof);
    if (proof) r.placement = *proof;
    return r;
  }

  std::string placed_name;  // the last placement's name
};

// An endpoint enrols with a device code: the device row, the code's one
// use, the audit line and the acceptances are written and the answer
// starts with the trust document. A repeat by the same key and code answers
// the same device and spends nothing; the same key with another code is
// refused and its counter stays where it was.
TEST_F(EnrollTest, EnrolsOnceAndARepeatAnswersTheSameDevice) {
  Machine m = NewMachine();
  const int64_t gen = Gen(ParsedOrg(org));
  protocol::EnrollReq r = Req(m, code);
  r.accepted = {{.doc = "terms", .version = "1.0.0", .sha256 = std::string(64, 'a'), .at = r.ts}};
  auto first = Enrol(m, r);
  ASSERT_EQ(Said(first), " ");
  EXPECT_EQ(first.status, "active");
  ASSERT_FALSE(first.dev.empty());
  ASSERT_FALSE(first.docs.empty());
  EXPECT_EQ(boost::json::parse(first.docs[0].text), boost::json::parse(AsText(TrustEnvelope(org))));

  const std::string& dev = first.dev;
  EXPECT_EQ(DeviceCol(dev, "concat_ws(' ', kid, kind, name, hostname, status)"),
            fmt::format("{} endpoint {} {} active", m.Kid(), r.hostname, r.hostname));
  EXPECT_EQ(DeviceCol(dev, "encode(join_code, 'hex')"), HashHex(code));
  EXPECT_EQ(DeviceCol(dev, "encode(host_pub, 'hex')"), HexEncode(*B64UrlDecode(r.host_pub)));
  EXPECT_EQ(Used(code), 1);
  EXPECT_GT(Gen(ParsedOrg(org)), gen);
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', actor, detail->>'kind', detail->>'status', "
                              "detail->>'code_kind', detail->>'ring', detail->>'ring_dropped') "
                              "FROM audit WHERE verb = 'device.enroll' AND subject = '{}'",
                              dev)),
            fmt::format("device:{} endpoint active device  ", dev));
  EXPECT_EQ(Count(fmt::format("FROM acceptances WHERE device_id = '{}' AND doc = 'terms'", dev)),
            1);

  auto again = Enrol(m, Req(m, code));
  EXPECT_EQ(Said(again), " ");
  EXPECT_EQ(again.dev, dev);
  EXPECT_EQ(Used(code), 1);
  EXPECT_EQ(DevicesOf(m), 1);

  const int64_t hwm = Hwm(m);
  std::string other = NewCode(org);
  auto clash = Enrol(m, Req(m, other));
  EXPECT_EQ(Said(clash), "policy_denied this key is already a device in the org");
  EXPECT_EQ(Used(other), 0);
  EXPECT_EQ(Hwm(m), hwm);

  // Without a hostname the device is named after its kind.
  Machine n = NewMachine();
  protocol::EnrollReq unnamed = Req(n, other);
  unnamed.hostname = "";
  auto got = Enrol(n, unnamed);
  ASSERT_EQ(Said(got), " ");
  EXPECT_EQ(DeviceCol(got.dev, "name"), "endpoint");
}

// The org's ranges give the addresses, a code that claims reservations
// allocates on a miss, and the code's ring and the cleaned agent hostname
// go with the device.
TEST_F(EnrollTest, WhatTheOrgAndCodeGiveTheDevice) {
  const int n = Serial() % 200 + 20;
  auto v4 = IPPrefix::Parse(fmt::format("10.{}.0.0/24", n));
  ASSERT_TRUE(v4) << Err(v4);
  std::string o = NewSignedOrg(*v4);
  std::string ringed = NewCode(o, "device", [](core::MintCodeReq& r) { r.ring = "early"; });
  std::string claiming = NewCode(o, "device", [](core::MintCodeReq& r) {
    r.claims_reservations = true;
    r.on_miss = "allocate";
  });

  Machine m = NewMachine(o);
  protocol::EnrollReq r = Req(m, ringed);
  r.agent.hostname = "  box-1  ";
  auto got = Enrol(m, r);
  ASSERT_EQ(Said(got), " ");
  EXPECT_EQ(DeviceCol(got.dev, "concat_ws(' ', host(v4_addr), ring, agent->>'hostname')"),
            fmt::format("10.{}.0.2 early box-1", n));
  EXPECT_EQ(DeviceCol(got.dev, fmt::format("(SELECT v6_prefix FROM orgs WHERE id = '{}') >> "
                                           "v6_addr",
                                           o)),
            "true");
  EXPECT_EQ(Value(fmt::format("SELECT detail->>'ring' FROM audit WHERE verb = 'device.enroll' "
                              "AND subject = '{}'",
                              got.dev)),
            "early");

  Machine c = NewMachine(o);
  auto claimed = Enrol(c, Req(c, claiming));
  ASSERT_EQ(Said(claimed), " ");
  EXPECT_EQ(DeviceCol(claimed.dev, "host(v4_addr)"), fmt::format("10.{}.0.3", n));
  EXPECT_EQ(Count(fmt::format("FROM audit WHERE verb = 'reservation.miss' AND subject = '{}'",
                              claimed.dev)),
            1);

  // A code that requires approval enrols a pending device, which gets the
  // trust document and nothing else yet.
  std::string approved =
      NewCode(o, "device", [](core::MintCodeReq& r) { r.require_approval = true; });
  Machine p = NewMachine(o);
  auto pending = Enrol(p, Req(p, approved));
  ASSERT_EQ(Said(pending), " ");
  EXPECT_EQ(pending.status, "pending");
  EXPECT_EQ(DeviceCol(pending.dev, "status"), "pending");
  ASSERT_EQ(pending.docs.size(), 1u);
  EXPECT_EQ(boost::json::parse(pending.docs[0].text), boost::json::parse(AsText(TrustEnvelope(o))));
}

// The checks that need no database refuse before anything is written, and
// the failed answer carries the org's trust document alone.
TEST_F(EnrollTest, RefusedBeforeTheDatabase) {
  struct Case {
    std::string kind;
    std::function<void(protocol::EnrollReq&)> edit;
    std::string said;
  } cases[] = {
      {"endpoint", [](auto& r) { r.host_pub = B64UrlEncode(RandomBytes(31)); },
       "policy_denied host_pub must be a 32-byte X25519 key"},
      {"endpoint", [](auto& r) { r.host_pub = StdB64Encode(RandomBytes(32)); },
       "policy_denied host_pub must be a 32-byte X25519 key"},
      {"laptop", nullptr, "policy_denied kind \"laptop\""},
      {"endpoint", [](auto& r) { r.agent.tun_dev = "eth0"; },
       "policy_denied agent.tun_dev \"eth0\": want an overlay adapter name (korvelN or dadazeN)"},
      {"gateway",
       [](auto& r) {
         r.accepted = {
             {.doc = "terms", .version = "1.0.0", .sha256 = std::string(64, 'a'), .at = r.ts}};
       },
       "policy_denied accepted: a gateway device has no person to accept"},
      {"endpoint",
       [](auto& r) {
         r.accepted = {{.doc = "terms",
                        .version = "1.0.0",
                        .sha256 = std::string(64, 'a'),
                        .at = r.ts + 6 * 60 * 1000}};
       },
       "policy_denied accepted[0]: at must be within a year before the request and not after it"},
      {"endpoint", [](auto& r) { r.claim_v4 = "10.0.0.01"; },
       "policy_denied claim_v4 \"10.0.0.01\" isn't a dotted-quad IPv4 address"},
      {"endpoint", [](auto& r) { r.claim_v4 = "::ffff:10.0.0.1"; },
       "policy_denied claim_v4 \"::ffff:10.0.0.1\" isn't a dotted-quad IPv4 address"},
      {"endpoint", [](auto& r) { r.code = "not a code!"; }, "code_invalid malformed code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Machine m = NewMachine();
    protocol::EnrollReq r = Req(m, code, c.kind);
    if (c.edit) c.edit(r);
    auto got = Enrol(m, r);
    EXPECT_EQ(Said(got), c.said);
    EXPECT_EQ(got.docs.size(), 1u);
    EXPECT_EQ(Keys(m), 0);
    EXPECT_EQ(Used(code), 0);
  }
}

// The signer's database goes while it issues a machine's certificate: its
// certificate write waits on a lock the test holds until the signer's
// backend is ended. Or the signer doesn't answer the issue within control's
// time-out for its calls (lowered to 2 s here), its write held the same way
// until the signer drops the call control gave up on. The machine is told
// to come back, as for control's own database, nothing of the certificate
// stays, and the same request is issued its certificate once the signer
// answers again. A refusal of the issue itself stays a refusal.
TEST_F(EnrollTest, AnIssueCutByTheSignersDatabaseAsksTheMachineBack) {
  const std::string kComeBack = "rate_limited database unavailable";
  const std::string kSignerBack = "rate_limited signer unavailable";
  enum class Cut { kNone, kDatabase, kSigner };
  struct Case {
    std::string name;
    std::string op;  // "enroll", or "checkin" or "handoff-claim" of a seeded active device
    bool approved;   // the device was made by a join code
    Cut cut;         // what goes during the issue
    std::string first, then;
  } cases[] = {
      {"enrolment", "enroll", true, Cut::kDatabase, kComeBack, " "},
      {"check-in that issues", "checkin", true, Cut::kDatabase, kComeBack, " "},
      {"hand-off claim that issues", "handoff-claim", true, Cut::kDatabase, kComeBack, " "},
      {"enrolment, signer silent", "enroll", true, Cut::kSigner, kSignerBack, " "},
      {"check-in that issues, signer silent", "checkin", true, Cut::kSigner, kSignerBack, " "},
      {"hand-off claim that issues, signer silent", "handoff-claim", true, Cut::kSigner,
       kSignerBack, " "},
      {"issue refused", "checkin", false, Cut::kNone,
       "policy_denied issue: signer IssueCert: issuance refused: not_approved: no approval for "
       "this device",
       "policy_denied issue: signer IssueCert: issuance refused: not_approved: no approval for "
       "this device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Machine m = NewMachine();
    const std::string with = NewCode(org);
    std::string dev;
    if (c.op != "enroll") dev = c.approved ? ActiveDevice(m, "endpoint", "", with) : SeedDevice(m);
    const protocol::EnrollReq enrol = Req(m, with);
    // Read here, not in send: send runs beside the test's own queries while
    // the issue is held, and the test's database session takes one at a time.
    const auto epoch = c.op == "handoff-claim" ? TrustEpoch(org) : decltype(TrustEpoch(org)){};
    auto send = [&] {
      if (c.op == "enroll") {
        protocol::EnrollReq r = enrol;
        static_cast<protocol::ReqCommon&>(r) = m.Common("enroll");
        return Enrol(m, r);
      }
      protocol::client::ClientOutcome out;
      if (c.op == "checkin") {
        protocol::CheckinReq r;
        static_cast<protocol::ReqCommon&>(r) = m.Common("checkin");
        out = m.Do(ctx, "checkin", r);
      } else {
        protocol::HandoffClaimReq r;
        static_cast<protocol::ReqCommon&>(r) = m.Common("handoff-claim");
        r.epoch = epoch;
        r.have = {.trust = r.epoch};
        out = m.Do(ctx, "handoff-claim", r);
      }
      EXPECT_TRUE(out.result) << Err(out.status);
      return out.result ? *out.result : protocol::client::ClientResult{};
    };

    protocol::client::ClientResult first;
    // The suite's client, given back at the end of the case.
    const std::shared_ptr<const signer::Client> suite_client = core.Signer;
    if (c.cut == Cut::kSigner)
      core.Signer = std::make_shared<const signer::Client>(
          signer::UnixClient(live_signer.h->config.socket, std::chrono::seconds(2)));
    if (c.cut != Cut::kNone) {
      auto admin = store::Conn::Connect(ctx, db().admin_url);
      ASSERT_TRUE(admin) << Err(admin);
      Status locked = (*admin)->ExecSimple(ctx, "BEGIN; LOCK TABLE issued_certs IN EXCLUSIVE MODE");
      ASSERT_TRUE(locked) << Err(locked);
      auto answer = std::async(std::launch::async, send);
      const std::string waiting =
          "FROM pg_stat_activity WHERE datname = current_database() AND usename = "
          "'korvel_signer' AND wait_event_type = 'Lock'";
      for (int i = 0; i < 6000 && Count(waiting) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (c.cut == Cut::kDatabase) {
        EXPECT_EQ(Value("SELECT count(pg_terminate_backend(pid)) " + waiting), "1");
      } else {
        EXPECT_EQ(Count(waiting), 1);
        first = answer.get();
        // Control went away from the call: the signer drops it, and its
        // write, still held, rolls back.
        for (int i = 0; i < 6000 && Count(waiting) != 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(Count(waiting), 0);
      }
      Status released = (*admin)->ExecSimple(ctx, "ROLLBACK");
      ASSERT_TRUE(released) << Err(released);
      if (c.cut == Cut::kDatabase) first = answer.get();
    } else {
      first = send();
    }
    core.Signer = suite_client;
    EXPECT_EQ(Said(first), c.first);
    if (c.first == kComeBack || c.first == kSignerBack) {
      EXPECT_EQ(first.retry_after_s, 10);
    }
    if (dev.empty()) dev = Value(fmt::format("SELECT id FROM devices WHERE kid = '{}'", m.Kid()));
    const std::string certs = fmt::format("FROM issued_certs WHERE device_id = '{}'", dev);
    EXPECT_EQ(Count(certs), 0);

    auto again = send();
    EXPECT_EQ(Said(again), c.then);
    EXPECT_EQ(Count(certs), c.then == " " ? 1 : 0);
    if (c.then == " ") {
      EXPECT_EQ(again.status, "active");
      EXPECT_EQ(again.dev, dev);
    }
  }
}

// An enrolment naming an org this instance doesn't hold is refused without
// a trust document to pin: an unknown id as not found, a text not of an
// id's form as the store's refusal of it.
TEST_F(EnrollTest, AnOrgNotHeldGetsNoTrustDocument) {
  struct Case {
    std::string org, said;
  } cases[] = {
      {"org_nosuchorg", "not_found unknown device"},
      {"Org-Not-An-Id", "policy_denied internal"},
      {"", "policy_denied internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.org);
    Machine m = NewMachine();
    protocol::EnrollReq r = Req(m, code, "endpoint");
    r.org = c.org;
    auto got = Enrol(m, r);
    EXPECT_EQ(Said(got), c.said);
    EXPECT_TRUE(got.docs.empty());
    EXPECT_EQ(Keys(m), 0);
  }
  EXPECT_EQ(Used(code), 0);
}

// A code that can't be redeemed is refused by what is wrong with it, with
// an empty reason, and counts as a failed redemption of the address.
TEST_F(EnrollTest, CodeRefusalsCountAsFailures) {
  struct Case {
    std::string change;  // SQL applied to the code's row; empty: a code never minted
    std::string said;
  } cases[] = {
      {"", "code_invalid "},
      {"revoked = true", "code_invalid "},
      {"expires_at = now() - interval '1 minute'", "code_expired "},
      {"used = cap", "code_exhausted "},
      {"used = cap, expires_at = now() - interval '1 minute'", "code_exhausted "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said + c.change);
    std::string k = c.change.empty() ? protocol::GenerateCode() : NewCode(org);
    if (!c.change.empty())
      Sql(fmt::format("UPDATE join_codes SET {} WHERE hash = '\\x{}'", c.change, HashHex(k)));
    Machine m = NewMachine();
    auto got = Enrol(m, Req(m, k));
    EXPECT_EQ(Said(got), c.said);
    EXPECT_EQ(Keys(m), 0);
    EXPECT_EQ(Failures(), ++n);
  }
}

// Two machines race for a single-use code: both wait on the code row, one
// wins, the other is told the code is exhausted, leaves no key and counts
// as a failed redemption.
TEST_F(EnrollTest, ASingleUseCodeHasOneWinner) {
  const std::string hash = HashHex(code);
  std::promise<void> locked, release;
  std::shared_future<void> go = release.get_future().share();
  std::thread holder([&] {
    Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      KORVEL_TRY(tx.Exec(
          ctx, fmt::format("SELECT 1 FROM join_codes WHERE hash = '\\x{}' FOR UPDATE", hash)));
      locked.set_value();
      go.wait();
      return Ok();
    });
    EXPECT_TRUE(st) << Err(st);
  });
  locked.get_future().wait();

  Machine a = NewMachine(), b = NewMachine();
  protocol::EnrollReq ra = Req(a, code), rb = Req(b, code);
  std::optional<protocol::client::ClientResult> got_a, got_b;
  std::thread ta([&] { got_a = Enrol(a, ra); });
  std::thread tb([&] { got_b = Enrol(b, rb); });
  // Both are queued on the code row before it is let go. Only this
  // database's waits count: other suites run beside this one.
  const std::string waiting =
      "FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid WHERE NOT l.granted AND "
      "a.datname = current_database()";
  for (int i = 0; i < 200 && Count(waiting) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(Count(waiting), 2);
  release.set_value();
  holder.join();
  ta.join();
  tb.join();

  ASSERT_TRUE(got_a && got_b);
  const bool a_won = got_a->error.empty();
  const protocol::client::ClientResult& winner = a_won ? *got_a : *got_b;
  const protocol::client::ClientResult& loser = a_won ? *got_b : *got_a;
  EXPECT_EQ(Said(winner), " ");
  EXPECT_EQ(Said(loser), "code_exhausted ");
  EXPECT_EQ(Keys(a_won ? b : a), 0);
  EXPECT_EQ(Keys(a_won ? a : b), 1);
  EXPECT_EQ(Used(code), 1);
  EXPECT_EQ(Failures(), 1);
}

// Refusals inside the enrolment transaction roll it back whole: no device,
// no code use, no key (or, for a key known before, no counter).
TEST_F(EnrollTest, RefusedInTheTransactionLeavesNothing) {
  core::ports::testing::FakeEdge(core).DecommissionPredecessors = core::ports::testing::Unbuilt(
      &core::ports::EdgePlane::DecommissionPredecessors);  // the edge library's step left out
  struct Case {
    std::string said;
    std::string kind = "endpoint";
    std::function<std::string()> code;  // empty: the fixture's device code
    std::string org_status;             // set on a fresh org after its code is minted
    bool retired = false;               // the key was retired in the org
    std::function<void(protocol::EnrollReq&)> edit;
  };
  const std::vector<Case> cases = {
      {.said = "policy_denied this key was released for reuse and is retired in the org: the "
               "machine joins again with a fresh key",
       .retired = true},
      {.said = "policy_denied org pending", .org_status = "pending"},
      {.said = "policy_denied org leaving", .org_status = "leaving"},
      {.said = "policy_denied org suspended", .org_status = "suspended"},
      {.said = "policy_denied the infra code is bound to another kind",
       .kind = "gateway",
       .code = [&] { return InfraCode("relay", "r1"); }},
      {.said = "policy_denied edge kinds enrol only by an infra code", .kind = "gateway"},
      {.said = "policy_denied the node's site isn't the site its code is bound to",
       .edit = [](auto& r) { r.site = "sit_elsewhere"; }},
      {.said = "policy_denied a placement proof goes only with a placement code",
       .edit =
           [](auto& r) {
             r.placement = protocol::PlacementProof{"kx", "AAAA"};
           }},
      // Its predecessors can't be replaced without the step: refused, not half done.
      {.said = "policy_denied core: DecommissionPredecessors isn't built in this build",
       .kind = "lighthouse",
       .code = [&] { return InfraCode("lighthouse", "lh1"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    std::string o = c.org_status.empty() ? org : NewSignedOrg();
    std::string k = c.code ? c.code() : (o == org ? code : NewCode(o));
    Machine m = NewMachine(o);
    if (!c.org_status.empty())
      Sql(fmt::format("UPDATE orgs SET status = '{}' WHERE id = '{}'", c.org_status, o));
    if (c.retired) {
      SeedKey(m);
      Sql(
          fmt::format("INSERT INTO retired_keys (org_id, kid, device_id, retired_by) VALUES "
                      "('{}', '{}', '{}', 'user:u1')",
                      o, m.Kid(), NewID("dev")));
    }
    protocol::EnrollReq r = Req(m, k, c.kind);
    if (c.edit) c.edit(r);
    auto got = Enrol(m, r);
    EXPECT_EQ(Said(got), c.said);
    EXPECT_EQ(DevicesOf(m), 0);
    EXPECT_EQ(Used(k), 0);
    if (c.retired) {
      EXPECT_EQ(Hwm(m), 0);
    } else {
      EXPECT_EQ(Keys(m), 0);
    }
  }
}

// An org that is leaving keeps only the machines its code already
// enrolled, answered "suspended" without documents.
TEST_F(EnrollTest, ALeavingOrgSuspendsOnlyItsOwnRepeat) {
  std::string fleet = NewCode(org, "fleet", [](core::MintCodeReq& r) { r.cap = 3; });
  Machine m = NewMachine();
  auto first = Enrol(m, Req(m, fleet));
  ASSERT_EQ(Said(first), " ");
  Sql(fmt::format("UPDATE orgs SET status = 'leaving' WHERE id = '{}'", org));

  auto again = Enrol(m, Req(m, fleet));
  EXPECT_EQ(Said(again), " ");
  EXPECT_EQ(again.status, "suspended");
  EXPECT_EQ(again.dev, first.dev);
  EXPECT_TRUE(again.docs.empty());

  Machine n = NewMachine();
  EXPECT_EQ(Said(Enrol(n, Req(n, fleet))), "policy_denied org leaving");
  EXPECT_EQ(Used(fleet), 1);
}

// Edge nodes enrol by infra codes bound to their kind: the node takes the
// code's name, its edge group and site; a relay is bound to the site relay
// declared under its name; every kind but a gateway replaces its
// predecessors.
TEST_F(EnrollTest, EdgeNodesEnrolByInfraCodes) {
  std::vector<std::string> replaced;  // "kind name id" of each call
  core::ports::testing::FakeEdge(core).DecommissionPredecessors =
      [&](const Context&, store::Tx&, Time,
          const store::db::Device& d) -> Result<std::vector<std::string>> {
    replaced.push_back(fmt::format("{} {} {}", d.kind, d.name, d.id));
    return std::vector<std::string>{};
  };
  auto site = core::AddSite(core, ctx, ParsedOrg(org), "north", {}, std::nullopt, std::nullopt,
                            "operator:local");
  ASSERT_TRUE(site) << Err(site);
  const std::string relay_row = NewID("srl");
  Sql(
      fmt::format("INSERT INTO site_relays (id, org_id, name, public_addr) VALUES "
                  "('{}', '{}', 'r1', '[2001:db8::9]:4242')",
                  relay_row, org));
  std::string relay_dev;

  struct Case {
    std::string kind, name, site, groups;
    bool replaces;
  } cases[] = {
      {"gateway", "gw1", *site, "{gateway}", false},
      {"relay", "r1", "", "{relay}", true},
      {"fedlighthouse", "flh1", "", "{lighthouse}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    replaced.clear();
    std::string k = InfraCode(c.kind, c.name, c.site);
    Machine m = NewMachine();
    protocol::EnrollReq r = Req(m, k, c.kind);
    r.site = c.site;
    auto got = Enrol(m, r);
    ASSERT_EQ(got.error, "") << got.reason;
    ASSERT_FALSE(got.dev.empty());
    EXPECT_EQ(
        DeviceCol(got.dev, "concat_ws(' ', kind, name, groups::text, site_id)"),
        fmt::format("{} {} {}{}{}", c.kind, c.name, c.groups, c.site.empty() ? "" : " ", c.site));
    if (c.kind == "relay") relay_dev = got.dev;
    if (c.replaces) {
      EXPECT_EQ(replaced,
                std::vector<std::string>{fmt::format("{} {} {}", c.kind, c.name, got.dev)});
    } else {
      EXPECT_TRUE(replaced.empty());
    }
  }
  EXPECT_EQ(Value(fmt::format("SELECT device_id FROM site_relays WHERE id = '{}'", relay_row)),
            relay_dev);
}

// A hosted relay enrols with its placement's code and its edge host's
// countersignature over the org, kind, name, its key id and its host key.
using EnrollPlacementTest = EnrollTest;

TEST_F(EnrollPlacementTest, ARelayTakesItsPlacement) {
  Placed p = NewPlacement();
  Machine m = NewMachine();
  protocol::EnrollReq r = PlacedReq(m, p);
  auto got = Enrol(m, r);
  // The signer issues its first certificate on the same proof.
  ASSERT_EQ(Said(got), " ");
  EXPECT_EQ(got.status, "active");
  const std::string dev = got.dev;

  EXPECT_EQ(DeviceCol(dev, "concat_ws(' ', kind, name, host(v6_addr), groups::text)"),
            fmt::format("relay {} {} {{relay}}", placed_name, p.v6));
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', device_id, code_hash IS NULL, code IS NULL, "
                              "live_since IS NULL) FROM edge_placements WHERE id = '{}'",
                              p.id)),
            fmt::format("{} t t t", dev));
  EXPECT_EQ(Value(fmt::format("SELECT encode(host_sig, 'hex') FROM join_codes WHERE hash = "
                              "'\\x{}'",
                              HashHex(p.code))),
            HexEncode(*B64UrlDecode(r.placement->sig)));
  EXPECT_EQ(Value(fmt::format("SELECT concat_ws(' ', actor, detail->>'host', detail->>'kind') "
                              "FROM audit WHERE verb = 'edge.placement.redeem' AND subject = '{}'",
                              p.id)),
            fmt::format("device:{} {} relay", dev, p.host.Kid()));
  EXPECT_EQ(Used(p.code), 1);
}

// Each fault of the proof, or of the placement behind it, is refused and
// the code keeps its use.
TEST_F(EnrollPlacementTest, ProofFaultsKeepTheCode) {
  struct Case {
    std::string said;
    std::string signed_kind;  // the proof's kind; empty: the placement's
    std::function<void(const Placed&, protocol::EnrollReq&)> edit;
  };
  const std::vector<Case> cases = {
      {"policy_denied the host's countersignature doesn't verify", "lighthouse", nullptr},
      {"policy_denied the host's countersignature doesn't verify", "",
       [](const Placed&, auto& r) { r.host_pub = B64UrlEncode(RandomBytes(32)); }},
      {"policy_denied a placement code needs its host's countersignature", "",
       [](const Placed&, auto& r) { r.placement.reset(); }},
      {"policy_denied the placement code is bound to another host", "",
       [this](const Placed&, auto& r) { r.placement->host = NewMachine().Kid(); }},
      {"policy_denied placement.sig", "", [](const Placed&, auto& r) { r.placement->sig += "="; }},
      {"policy_denied the placement code is bound to another kind", "",
       [](const Placed&, auto& r) { r.kind = "lighthouse"; }},
      {"policy_denied the bound host isn't an enrolled edge host", "",
       [this](const Placed& p, auto&) {
         Sql(fmt::format("UPDATE identity_keys SET status = 'blocked' WHERE kid = '{}'",
                         p.host.Kid()));
       }},
      {"code_invalid the placement is gone or was re-minted", "",
       [this](const Placed& p, auto&) {
         Sql(fmt::format("UPDATE edge_placements SET code_hash = '\\x{}' WHERE id = '{}'",
                         HexEncode(RandomBytes(32)), p.id));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    Placed p = NewPlacement();
    Machine m = NewMachine();
    protocol::EnrollReq r = PlacedReq(m, p, c.signed_kind);
    if (c.edit) c.edit(p, r);
    auto got = Enrol(m, r);
    EXPECT_EQ(Said(got), c.said);
    EXPECT_EQ(Used(p.code), 0);
    EXPECT_EQ(Keys(m), 0);
    EXPECT_EQ(Value(fmt::format("SELECT device_id FROM edge_placements WHERE id = '{}'", p.id)),
              "<null>");
  }
}

}  // namespace enroll_test
}  // namespace korvel::deviceapi
