/*
 * Exercises emergency keys end to end: real Ed25519 keys are generated, registered, replaced,
 * cancelled and spent against the store, and their signatures approve pending devices. Each test
 * starts with one org and one Owner whose home it is. Expected results are read back from the rows
 * and the audit trail as well as from the returned values, since several rules concern what a
 * refused call leaves behind. Exact error texts are compared, so changing a message in the code
 * means changing it here.
 */
#include "core/people/emergency.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/test_ids.h"
#include "ceremony/emergency.h"
#include "ceremony/setid.h"
#include "core/identity/test_people_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "crypto/key.h"
#include "store/store.h"

namespace korvel::core {
namespace {

using testing::PeopleFixture;

// A key pair as its Owner would hold it: the private half signs, while the raw public bytes and
// the set id derived from them are what gets registered.
struct Key {
  crypto::PrivateKey priv;
  Bytes pub;
  std::string set;
};

class EmergencyTest : public PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the seeding below would run on a fixture that isn't ready.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    owner = SeedUser(ParsedHome(org));
    Bind(ParsedOrg(org), ParsedPerson(owner), "owner");
  }
  // Makes a key without registering it, so tests can also use it as a stranger's key or register
  // it by hand.
  static Key NewKey25519() {
    Result<crypto::PrivateKey> k = crypto::PrivateKey::Generate(crypto::KeyType::kEd25519);
    EXPECT_TRUE(k);
    Key out{.priv = std::move(*k)};
    // Read from out.priv because k was moved from just above.
    out.pub = out.priv.Public().Raw();
    out.set = ceremony::SetID(ceremony::KeyKind::kEmergency, out.pub);
    return out;
  }
  // Goes through RegisterEmergencyKey and not SQL, so calling it again retires the Owner's earlier
  // active key.
  Key Registered() {
    Key k = NewKey25519();
    Result<EmergencyKey> r = RegisterEmergencyKey(core, ctx, ParsedOrg(org), ParsedPerson(owner),
                                                  k.set, k.pub, "user:o");
    EXPECT_TRUE(r) << r.error().text();
    return k;
  }
  // Signs the message for this org, the given device and the key's own set id, which
  // RecoverOwnerDevice rebuilds on its side. A signature for one kid is therefore useless for
  // another.
  Bytes Sign(const Key& k, std::string_view kid) {
    Result<Bytes> sig = k.priv.SignEd25519(AsBytes(ceremony::EmergencyMessage(org, kid, k.set)));
    EXPECT_TRUE(sig);
    return *sig;
  }
  // A device waiting for approval, with an hour left by the fixture's clock. The expiry is set by
  // hand so that it follows the clock the core compares it with.
  std::string Pending(const std::string& user) {
    std::string kid = NewKey();
    AdminDevice(ParsedOrg(org), ParsedKey(kid), ParsedPerson(user), "pending");
    Sql(fmt::format("UPDATE admin_devices SET expires_at = '{}' WHERE kid = '{}'",
                    TS(now + std::chrono::hours(1)), kid));
    return kid;
  }
  // The same rule as the active member of EmergencyKey, read straight from the row.
  bool Active(const std::string& set) {
    return Value(fmt::format("SELECT used_at IS NULL AND retired_at IS NULL FROM "
                             "owner_emergency_keys WHERE set_id = '{}'",
                             set)) == "true";
  }

  // Kept as text for use in SQL; calls into the core parse them first.
  std::string org, owner;
};

TEST_F(EmergencyTest, RegistrationChecksTheKeyAndItsSetID) {
  // A set id of digits only reads the same in lower case: draw one with a letter.
  Key k = NewKey25519();
  // Set ids are hexadecimal with capital letters, so one with a letter from A to F surely changes
  // when lowered, and the lower-case row below tests a real difference.
  while (std::ranges::none_of(k.set, [](char ch) { return ch >= 'A' && ch <= 'F'; }))
    k = NewKey25519();
  std::string lower = k.set;
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  // A person whose home is a second org, so only the home org rule is broken in the last row.
  std::string away = SeedUser(SeedOrg()).Text();
  struct tc {
    std::string name, user, set;
    Bytes pub;
    std::string want;
  };
  // The short key is 31 bytes and its set id doesn't belong to it either; the message expected
  // shows that the length is checked first.
  for (const tc& t : std::vector<tc>{
           {"short key", owner, k.set, Bytes(31, 1),
            "refused by policy: an emergency key is an Ed25519 public key (32 bytes)"},
           {"lower-case set id", owner, lower, k.pub,
            fmt::format("refused by policy: the set id \"{}\" isn't this key's ({})", lower,
                        k.set)},
           {"not the home org", away, k.set, k.pub,
            "refused by policy: an emergency key belongs to an Owner's home org (decision 207)"},
       }) {
    Result<EmergencyKey> r = RegisterEmergencyKey(core, ctx, ParsedOrg(org), ParsedPerson(t.user),
                                                  t.set, t.pub, "user:o");
    ASSERT_FALSE(r) << t.name;
    EXPECT_EQ(r.error().text(), t.want) << t.name;
  }
  // None of the refused registrations left a row behind.
  EXPECT_EQ(Count("FROM owner_emergency_keys WHERE org_id = '" + org + "'"), 0);
}

TEST_F(EmergencyTest, ANewKeyReplacesTheOldOneAndAKeyIsOnRecordOnce) {
  Key first = Registered();
  Key second = NewKey25519();
  Result<EmergencyKey> r = RegisterEmergencyKey(core, ctx, ParsedOrg(org), ParsedPerson(owner),
                                                second.set, second.pub, "user:o");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->active);
  // The old key records which key took its place.
  EXPECT_EQ(Value(fmt::format("SELECT retired_by FROM owner_emergency_keys WHERE set_id = '{}'",
                              first.set)),
            "replaced:" + second.set);
  // PostgreSQL prints the members of a jsonb object with shorter names first, so set_id comes
  // before replaced whatever order they were written in.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || detail::text"),
            fmt::format(R"(owner.emergency-key.new {{"set_id": "{}", "replaced": ["{}"]}})",
                        second.set, first.set));
  // The retired key's public key can't come back, and the active one stays.
  Result<EmergencyKey> again = RegisterEmergencyKey(core, ctx, ParsedOrg(org), ParsedPerson(owner),
                                                    first.set, first.pub, "user:o");
  ASSERT_FALSE(again);
  // The failed call had already retired the second key inside its transaction; that it is still
  // active shows the rollback took the retirement back.
  EXPECT_TRUE(Active(second.set));

  Result<std::vector<EmergencyKey>> list =
      EmergencyKeys(core, ctx, ParsedOrg(org), ParsedPerson(owner));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  // The list runs from the newest key to the oldest, so the replacement comes first.
  EXPECT_EQ((*list)[0].set_id, second.set);
  EXPECT_TRUE((*list)[0].active);
  EXPECT_FALSE((*list)[1].active);
  EXPECT_EQ((*list)[1].retired_by, "replaced:" + second.set);
  // The operator, no person, holds none.
  Result<std::vector<EmergencyKey>> unowned =
      EmergencyKeys(core, ctx, ParsedOrg(org), std::nullopt);
  ASSERT_TRUE(unowned) << unowned.error().text();
  EXPECT_TRUE(unowned->empty());

  Result<std::string> cancelled =
      RetireEmergencyKey(core, ctx, ParsedOrg(org), ParsedPerson(owner), "user:o");
  ASSERT_TRUE(cancelled) << cancelled.error().text();
  EXPECT_EQ(*cancelled, second.set);
  // Nothing is left to cancel: the second key was just cancelled and the first had been replaced.
  Result<std::string> none =
      RetireEmergencyKey(core, ctx, ParsedOrg(org), ParsedPerson(owner), "user:o");
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNotFound));
  EXPECT_EQ(none.error().text(), "not found: no active emergency key to cancel");
}

// Refusals of a recovery; those for the key's sake are audited on their own
// with the active set and leave the key active.
TEST_F(EmergencyTest, RecoveryRefusals) {
  // One active key serves all the cases, which works only because no refusal spends it; the loop
  // checks that after each call.
  Key k = Registered();
  Key stranger = NewKey25519();
  std::string other = SeedUser(ParsedHome(org)).Text();
  std::string theirs = Pending(other);
  std::string approved = NewKey(), revoked = NewKey(), expired = Pending(owner);
  AdminDevice(ParsedOrg(org), ParsedKey(approved), ParsedPerson(owner), "approved");
  AdminDevice(ParsedOrg(org), ParsedKey(revoked), ParsedPerson(owner), "revoked");
  // Expires at exactly the core's clock, the first moment at which the request counts as expired.
  Sql(fmt::format("UPDATE admin_devices SET expires_at = '{}' WHERE kid = '{}'", TS(now), expired));
  std::string mine = Pending(owner);
  Bytes good = Sign(k, mine);
  // A key of the form that no admin device has.
  constexpr std::string_view kMissing = "kmissingaaaaaaaaaaaaaaaaaaa";
  Bytes wrongDevice = Sign(k, theirs);
  // Signs the right message, k's set id included, with another private key, so only the signer is
  // wrong.
  Bytes byStranger =
      stranger.priv.SignEd25519(AsBytes(ceremony::EmergencyMessage(org, mine, k.set))).value();
  // One byte over and one under the 64 of a signature, cut from a signature that would otherwise
  // pass.
  Bytes longer = good, shorter = good;
  longer.push_back(0);
  shorter.pop_back();
  std::string badSig =
      "refused by policy: emergency key: the parts don't make your active "
      "emergency key's signature for this device (set " +
      k.set + ")";
  struct tc {
    std::string name, kid;
    Bytes sig;
    std::string want;
    // True for the refusals that concern the key and not the device.
    bool audited;
  };
  // The first five rows fail on the device, before the key is looked at. In the last four the
  // device is the Owner's own pending one, and only the signature is at fault.
  for (const tc& t : std::vector<tc>{
           {"no such device", std::string(kMissing), good,
            fmt::format("not found: admin device {} (it registers itself at sign-in)", kMissing),
            false},
           {"another person's", theirs, wrongDevice,
            "refused by policy: device " + theirs + " is another person's", false},
           {"approved", approved, good,
            "refused by policy: device " + approved + " is approved, not waiting for an approval",
            false},
           {"revoked", revoked, good,
            "refused by policy: device " + revoked + " is revoked, not waiting for an approval",
            false},
           {"expired exactly now", expired, good,
            "refused by policy: the request for device " + expired +
                " expired (24 h): sign in from it again to renew it",
            false},
           {"63 bytes", mine, shorter, badSig, true},
           {"65 bytes", mine, longer, badSig, true},
           {"signed for another device", mine, wrongDevice, badSig, true},
           {"another key", mine, byStranger, badSig, true},
       }) {
    SCOPED_TRACE(t.name);
    // Counted anew for each case, so the check below sees only the lines this call wrote: one for
    // a key refusal, none otherwise.
    int64_t lines = AuditLines(ParsedOrg(org));
    Result<std::string> r = RecoverOwnerDevice(core, ctx, ParsedOrg(org), ParsedPerson(owner),
                                               ParsedKey(t.kid), t.sig, "user:o");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), t.want);
    EXPECT_TRUE(Active(k.set));
    EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + (t.audited ? 1 : 0));
    if (t.audited) {
      // A key refusal answers to the general kind and to its own.
      EXPECT_TRUE(Is(r.error(), kErrRefused));
      EXPECT_TRUE(Is(r.error(), kErrEmergencyKey));
      // The audited reason lacks the "refused by policy: " prefix of the returned text, so it is
      // cut off here. The members again appear by length of name: why, user, set_id.
      EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
                fmt::format(R"(admin-device.recover-refused {} {{"why": "{}", "user": "{}", )"
                            R"("set_id": "{}"}})",
                            t.kid, badSig.substr(std::string("refused by policy: ").size()), owner,
                            k.set));
    }
  }
}

TEST_F(EmergencyTest, ARecoveryApprovesOnceAndSpendsTheKey) {
  Key k = Registered();
  // Both devices are pending from the start, so the second attempt can fail only for want of a
  // key.
  std::string kid = Pending(owner), next = Pending(owner);
  // An open session of the Owner, there to show that a recovery doesn't revoke it.
  Sql(
      fmt::format("INSERT INTO sessions (id, user_id, org_ids, kid, expires_at) VALUES ('s-{}', "
                  "'{}', '{{{}}}', 'k', now() + interval '1 hour')",
                  owner, owner, org));

  Result<std::string> r = RecoverOwnerDevice(core, ctx, ParsedOrg(org), ParsedPerson(owner),
                                             ParsedKey(kid), Sign(k, kid), "user:o");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, k.set);
  // Approval also clears the expiry, so the approved device no longer lapses with its request.
  EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || approved_by || ' ' || (expires_at IS NULL) "
                              "FROM admin_devices WHERE kid = '{}'",
                              kid)),
            "approved owner-emergency:" + k.set + " true");
  // The spent key remembers the device it was used for.
  EXPECT_EQ(Value(fmt::format("SELECT used_for_kid FROM owner_emergency_keys WHERE set_id = '{}'",
                              k.set)),
            kid);
  EXPECT_EQ(Count(fmt::format("FROM sessions WHERE user_id = '{}' AND revoked_at IS NULL", owner)),
            1);

  // The signature is a good one for this device, but its key was spent above and no other is
  // active.
  Result<std::string> twice = RecoverOwnerDevice(core, ctx, ParsedOrg(org), ParsedPerson(owner),
                                                 ParsedKey(next), Sign(k, next), "user:o");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().text(),
            "refused by policy: emergency key: you have no active emergency key (it was used, "
            "cancelled or never made)");
  // No key was found, so there was no set id to record and the line carries an empty one.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail->>'set_id'"), "");
}

TEST_F(EmergencyTest, AKeyIsSpentOnceUnderConcurrency) {
  // Repeated because one round might happen to run without any overlap. Each round registers a
  // fresh key, as the last one is spent.
  for (int round = 0; round < 4; ++round) {
    Key k = Registered();
    // Three different devices, so the key is the only thing the threads compete for.
    std::vector<std::string> kids = {Pending(owner), Pending(owner), Pending(owner)};
    std::vector<Bytes> sigs;
    // Signed before any thread starts, so the threads do nothing but recover.
    for (const std::string& kid : kids) sigs.push_back(Sign(k, kid));
    // The counter ready holds the threads back until all three are running; ok counts the
    // recoveries that succeeded.
    std::atomic<int> ready{0}, ok{0};
    std::vector<std::thread> ts;
    for (size_t i = 0; i < kids.size(); ++i) {
      // The index is captured by value because the loop goes on changing it; the rest is shared by
      // reference and outlives the threads through the join below.
      ts.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < static_cast<int>(kids.size())) std::this_thread::yield();
        if (RecoverOwnerDevice(core, ctx, ParsedOrg(org), ParsedPerson(owner), ParsedKey(kids[i]),
                               sigs[i], "user:o"))
          ok.fetch_add(1);
      });
    }
    for (std::thread& t : ts) t.join();
    EXPECT_EQ(ok.load(), 1);
    // The set id in approved_by is this round's, so approvals from earlier rounds aren't counted.
    // Exactly one device must be approved, matching the one call that succeeded.
    EXPECT_EQ(Count(fmt::format("FROM admin_devices WHERE org_id = '{}' AND user_id = '{}' AND "
                                "approved_by = 'owner-emergency:{}'",
                                org, owner, k.set)),
              1);
  }
}

TEST_F(EmergencyTest, OwnerCredentialAndTheAlarm) {
  // The credential id is the two bytes 1 and 2, bound to the Owner.
  Sql(fmt::format(
      "INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, bound_by) "
      "VALUES ('{}', '{}', '\\x0102', '\\x01', 'first-owner')",
      org, owner));
  std::string other = SeedUser(ParsedHome(org)).Text();
  struct tc {
    std::optional<PersonID> user;
    Bytes cred;
    bool want;
  };
  // Besides the match, the rows try a prefix of the credential, another person of the same org,
  // and no person at all.
  for (const tc& t : std::vector<tc>{{ParsedPerson(owner), {1, 2}, true},
                                     {ParsedPerson(owner), {1}, false},
                                     {ParsedPerson(other), {1, 2}, false},
                                     {std::nullopt, {1, 2}, false}}) {
    Result<bool> got = OwnerCredential(core, ctx, ParsedOrg(org), t.user, t.cred);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, t.want);
  }

  // Both fakes write to one list, so the order of the two calls is checked along with their
  // content.
  std::vector<std::string> heard;
  ports::testing::FakeIntegrations(core).Alarm = [&](const Context&, const std::optional<OrgID>& o,
                                                     std::string_view kind, std::string_view msg) {
    heard.push_back(fmt::format("alarm {} {} {}", o, kind, msg));
  };
  ports::testing::FakeIntegrations(core).Notify = [&](const Context&, std::string_view o,
                                                      std::string_view kind, std::string_view msg) {
    heard.push_back(fmt::format("notice {} {} {}", o, kind, msg));
  };
  // The dry run travels in the context, so the same call with the plain context below does reach
  // both hooks.
  emergencyAlarm(core, store::WithDryRun(ctx), ParsedOrg(org), "owner-emergency-key", "t");
  EXPECT_TRUE(heard.empty());
  emergencyAlarm(core, ctx, ParsedOrg(org), "owner-emergency-key", "t");
  // The alarm carries the kind that was passed in, while the notice goes out as "admin-change";
  // the alarm comes first.
  EXPECT_EQ(heard, (std::vector<std::string>{"alarm " + org + " owner-emergency-key t",
                                             "notice " + org + " admin-change t"}));
}

}  // namespace
}  // namespace korvel::core
