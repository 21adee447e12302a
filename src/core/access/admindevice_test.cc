/*
 * Runs the decisions an org's Admin takes on admin devices and checks each one in four places: the
 * device row, the person's sessions, the audit log and the notices. The outcome turns on where the
 * person's home is. For a local person the org approves and revokes the device itself; for an
 * outside person it can block and unblock, and approves just the devices it already holds by local
 * approval. The helpers write rows straight into the database and read them back as short texts,
 * so one comparison covers several columns.
 */
#include "core/access/admindevice.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/admin_device_state.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

using testing::Notice;

// Two orgs are seeded so that a person can be local to one and an outsider in the other. Tests act
// in org, and other serves as the foreign home or as the place of a session elsewhere.
class AdminDeviceTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // The base SetUp returns here even after a skip or a fatal failure, so the seeding is guarded
    // against running without its database.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    other = SeedOrg();
    person = SeedUser(ParsedHome(org));
    admin = "user:" + SeedUser(ParsedHome(org)).Text();
    // The fake collects notices in the order they are sent. Nothing empties the list between calls
    // within a test, so a test that counts notices per step clears it first.
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          notices.push_back({std::string(o), std::string(kind), std::string(msg)});
        };
  }

  // A device row of who in org with the request's facts; expires is the
  // pending request's end (none when empty), invited the invite's actor.
  std::string Row(const std::string& who, std::string_view status, std::string_view expires = "",
                  std::string_view invited = "", const std::string& in = "") {
    std::string kid = access.Device().kid;
    access.RecordKey(ParsedKey(kid), "tpm");
    // Empty expires and invited become SQL NULL, not empty strings, so the values that are given
    // have to be quoted here instead of in the format text.
    Sql(fmt::format(
        "INSERT INTO admin_devices (org_id, kid, user_id, status, name, os, ip, passkey, "
        "expires_at, invited_by) VALUES ('{}', '{}', '{}', '{}', 'work \"laptop\"', 'linux', "
        "'192.0.2.9', '{{\"aaguid\":\"a1\"}}', {}, {})",
        in.empty() ? org : in, kid, who, status,
        expires.empty() ? "NULL" : fmt::format("'{}'", expires),
        invited.empty() ? "NULL" : fmt::format("'{}'", invited)));
    return kid;
  }
  // A live session of who made with kid in orgs (a Postgres array text).
  std::string Session(const std::string& who, const std::string& kid, std::string_view orgs) {
    std::string id = NewID("ses");
    Sql(fmt::format(
        "INSERT INTO sessions (id, user_id, org_ids, kid, expires_at, passkey_at) VALUES ('{}', "
        "'{}', '{}', '{}', now() + interval '1 hour', now())",
        id, who, orgs, kid));
    return id;
  }
  // "revoked" when the session has ended at the service clock's now,
  // "live" when not; then "window" when its write window is still set.
  std::string SessionState(const std::string& id) {
    return Value(fmt::format(
        "SELECT CASE WHEN revoked_at IS NULL THEN 'live' WHEN revoked_at = '{}' THEN 'revoked' "
        "ELSE 'revoked at another time' END || CASE WHEN passkey_at > 'epoch' THEN ' window' "
        "ELSE '' END FROM sessions WHERE id = '{}'",
        TS(now), id));
  }
  // The text is status, approved_by or "-", whether expires_at is NULL, and the name. A pending
  // row with an end and no decision reads "pending - false work "laptop"", and a missing row reads
  // "none".
  std::string DeviceState(const std::string& kid, const std::string& in = "") {
    return Value(fmt::format(
        "SELECT coalesce((SELECT status || ' ' || coalesce(approved_by, '-') || ' ' || "
        "(expires_at IS NULL) || ' ' || name FROM admin_devices WHERE org_id = '{}' AND kid = "
        "'{}'), 'none')",
        in.empty() ? org : in, kid));
  }
  std::string Label(const std::string& user) { return personLabel(core, ctx, NamedPerson(user)); }
  // Counts from the service clock and not the database's, so a request can be placed exactly on
  // either side of its end.
  std::string Later(std::chrono::microseconds d) { return TS(now + d); }

  std::string org, other, person, admin;
  std::vector<Notice> notices;
};

// Three sessions separate the two effects of a revoke. Ending a session goes by person and key in
// whatever org it is, while closing the write window reaches the sessions that include this org.
TEST_F(AdminDeviceTest, RevokingALocalPersonsDeviceEndsItsSessionsEverywhere) {
  std::string kid = Row(person, "approved");
  std::string here = Session(person, kid, fmt::format("{{{}}}", org));
  std::string elsewhere = Session(person, kid, fmt::format("{{{}}}", other));
  // Same person and same org but another key, so it must survive with its window open.
  std::string other_key = Session(person, access.Device().kid, fmt::format("{{{}}}", org));
  ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(kid), AdminDeviceStatus::kRevoked,
                             admin));

  EXPECT_EQ(SessionState(here), "revoked");
  // Ended, yet passkey_at is still set, because this session belongs to the other org and the
  // window step covers this org's sessions.
  EXPECT_EQ(SessionState(elsewhere), "revoked window");
  EXPECT_EQ(SessionState(other_key), "live window");
  // approved_by takes the revoking actor too, so the column names who decided last and not
  // necessarily who approved.
  EXPECT_EQ(DeviceState(kid), fmt::format("revoked {} true work \"laptop\"", admin));
  // The passkey facts go into the detail as a nested JSON object, not as quoted text, and the keys
  // come in jsonb order, shorter ones first.
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(R"({} admin-device.revoked {} {{"ip": "192.0.2.9", "os": "linux", )"
                  R"("self": false, "user": "{}", "passkey": {{"aaguid": "a1"}}}})",
                  admin, kid, person));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].org, org);
  EXPECT_EQ(notices[0].kind, "device-revoked");
  EXPECT_EQ(notices[0].msg,
            fmt::format(R"({} revoked device {} of {} ("work \"laptop\"", linux, from 192.0.2.9))",
                        admin, kid, Label(person)));
}

// An Admin's approval works from pending, revoked and even approved rows, and each time writes the
// actor, one audit line and one notice. The self flag follows from the actor being the device's
// own person, which also adds the suffix to the notice.
TEST_F(AdminDeviceTest, ApprovalsOfALocalPersonsDevice) {
  std::string self = "user:" + person;
  std::string suffix =
      ": a self-approval (decision 199), from their already-approved device, with a step-up";
  struct Case {
    std::string name;
    std::string status;  // the row before
    std::string expires;
    std::string invited;
    std::string actor;
    bool self;
  } cases[] = {
      {"pending, a microsecond before its end", "pending", Later(std::chrono::microseconds(1)), "",
       admin, false},
      {"pending without an end", "pending", "", "", admin, false},
      {"revoked, approved again", "revoked", "", "", admin, false},
      {"already approved, approved again", "approved", "", "", admin, false},
      {"its own person, from their invite", "pending", Later(std::chrono::hours(1)), self, self,
       true},
      {"an invite someone else sent", "pending", "", "user:usr-other", admin, false},
  };
  // The invite cases look at who sent the invite: usr-other's invite doesn't stop this Admin, and
  // a person may approve a device from their own invite. The sender approving someone else's
  // device is refused in the next test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    std::string kid = Row(person, c.status, c.expires, c.invited);
    int64_t lines = AuditLines(ParsedOrg(org));
    ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(kid),
                               AdminDeviceStatus::kApproved, c.actor));
    // expires_at must be NULL afterwards, including for the rows that began with an end, so an
    // approved device can't lapse through its old request.
    EXPECT_EQ(DeviceState(kid), fmt::format("approved {} true work \"laptop\"", c.actor));
    EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
    EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || (detail->>'self')"),
              fmt::format("admin-device.approved {}", c.self));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].kind, "device-approved");
    EXPECT_EQ(notices[0].msg,
              fmt::format(R"({} approved device {} of {} ("work \"laptop\"", linux, from )"
                          R"(192.0.2.9){})",
                          c.actor, kid, Label(person), c.self ? suffix : ""));
  }
}

// A refusal has to undo the whole decision: session, row, audit count and notices are each
// compared with their state before the call.
TEST_F(AdminDeviceTest, RefusedDecisionsChangeNothing) {
  // The end is exclusive: a request that ends exactly now is already over, while the previous test
  // approves one with a microsecond left.
  std::string at_end = Row(person, "pending", TS(now));
  // This row breaks two rules at once, ended and invited by the approver. The message expected for
  // it fixes which check comes first.
  std::string invited = Row(person, "pending", TS(now), admin);
  std::string unknown = access.Device().kid;
  struct Case {
    std::string name;
    std::string kid;
    AdminDeviceStatus status;
    std::string want;
    const Error* is;
  } cases[] = {
      {"invite sender approving, checked before the expiry", invited, AdminDeviceStatus::kApproved,
       fmt::format("refused by policy: device {} came from {}'s add-device invite: someone else "
                   "approves it",
                   invited, admin),
       &kErrRefused},
      {"request ended exactly now", at_end, AdminDeviceStatus::kApproved,
       fmt::format("refused by policy: the request for device {} expired (24 h): its person "
                   "signs in from it again to renew it",
                   at_end),
       &kErrRefused},
      {"never signed in here, approve", unknown, AdminDeviceStatus::kApproved,
       fmt::format("not found: admin device {} (it registers itself at sign-in)", unknown),
       &kErrNotFound},
      {"never signed in here, revoke", unknown, AdminDeviceStatus::kRevoked,
       fmt::format("not found: admin device {} (it registers itself at sign-in)", unknown),
       &kErrNotFound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    notices.clear();
    // An open session with the key gives the call something to change, so a transaction that
    // wasn't rolled back would show up here.
    std::string session = Session(person, c.kid, fmt::format("{{{}}}", org));
    std::string before = DeviceState(c.kid);
    int64_t lines = AuditLines(ParsedOrg(org));
    Status st = SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(c.kid), c.status, admin);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_TRUE(Is(st.error(), *c.is));
    // The session statements ran in the refused transaction.
    EXPECT_EQ(SessionState(session), "live window");
    EXPECT_EQ(DeviceState(c.kid), before);
    EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
    EXPECT_TRUE(notices.empty());
  }
}

// A block needs no earlier request, and lifting it removes the row instead of approving the
// device. That keeps this org from vouching for a key whose person is looked after by another
// home.
TEST_F(AdminDeviceTest, OutsidePersonsDevicesAreOnlyBlockedAndUnblocked) {
  std::string outsider = SeedUser(ParsedHome(other)).Text();
  // The session is what ties a key without a device row to the outsider. It spans both orgs, so
  // the test can see that a revoke here closes the window without ending the session.
  auto seen = [&](const std::string& kid) {
    return Session(outsider, kid, fmt::format("{{{},{}}}", org, other));
  };

  // Revoking a device with no row here files a revoked one; the person's
  // sessions elsewhere stay, only their window here closes.
  std::string fresh = access.Device().kid;
  access.RecordKey(ParsedKey(fresh), "tpm");
  std::string session = seen(fresh);
  ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(fresh),
                             AdminDeviceStatus::kRevoked, admin));
  // The filed row has an empty name, hence the trailing space in the expected text.
  EXPECT_EQ(DeviceState(fresh), fmt::format("revoked {} true ", admin));
  EXPECT_EQ(SessionState(session), "live");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject"), "admin-device.revoked " + fresh);

  // An existing row keeps its fields and takes the status.
  std::string pending = Row(outsider, "pending", Later(std::chrono::hours(1)));
  // The revoke clears the pending request's end as well, so the row reads true for a NULL
  // expires_at while its name stays.
  seen(pending);
  ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(pending),
                             AdminDeviceStatus::kRevoked, admin));
  EXPECT_EQ(DeviceState(pending), fmt::format("revoked {} true work \"laptop\"", admin));

  // Approving a revoked device unblocks it: the row goes, no notice.
  notices.clear();
  // Works because the row is revoked at this point; the cases below show the same call refused for
  // pending, approved and missing rows.
  ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(pending),
                             AdminDeviceStatus::kApproved, admin));
  EXPECT_EQ(DeviceState(pending), "none");
  EXPECT_EQ(
      LastAudit(ParsedOrg(org), "actor || ' ' || verb || ' ' || subject || ' ' || detail::text"),
      fmt::format(R"({} admin-device.unblock {} {{"user": "{}"}})", admin, pending, outsider));
  EXPECT_TRUE(notices.empty());

  // Anything else of theirs is approved at home.
  std::string approved = Row(outsider, "approved");
  struct Case {
    std::string kid;
    std::string want;
  } cases[] = {
      {Row(outsider, "pending", Later(std::chrono::hours(1))),
       fmt::format("refused by policy: this device belongs to a person whose home org is {}: it "
                   "is approved there (decision 207)",
                   other)},
      {approved, fmt::format("refused by policy: this device belongs to a person whose home org "
                             "is {}: it is approved there (decision 207)",
                             other)},
      {access.Device().kid,
       fmt::format("refused by policy: this device belongs to a person whose home "
                   "org is {}: it is approved there (decision 207)",
                   other)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kid);
    seen(c.kid);
    // The third case has no row, so its state before and after is "none": the refusal must not
    // file one.
    std::string before = DeviceState(c.kid);
    Status st = SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(c.kid),
                               AdminDeviceStatus::kApproved, admin);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(DeviceState(c.kid), before);
  }
}

// A device this org holds by its own approval while its person's home
// can't answer: a revoke keeps the row (and its mark), an approval brings it
// back only while local approval is on; the person's sessions elsewhere stay.
TEST_F(AdminDeviceTest, LocallyHeldOutsideDevice) {
  std::string outsider = SeedUser(ParsedHome(other)).Text();
  std::string kid = Row(outsider, "approved");
  // outside_local is what sets this row apart from the approved one in the previous test: with it
  // the device can be brought back to approved, without it the approval is left to the home org.
  Sql(fmt::format(
      "UPDATE admin_devices SET outside_local = 'home-unregistered', outside_home = '{}' WHERE "
      "kid = '{}'",
      other, kid));
  std::string session = Session(outsider, kid, fmt::format("{{{}}}", org));

  ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(kid), AdminDeviceStatus::kRevoked,
                             admin));
  EXPECT_EQ(DeviceState(kid), fmt::format("revoked {} true work \"laptop\"", admin));
  // The session stays live but has lost its write window, the same effect as blocking any other
  // outside device.
  EXPECT_EQ(SessionState(session), "live");
  // Local approvals have their own audit verb, and the detail carries the home org, so these
  // entries can be told from ordinary revokes.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || detail::text"),
            fmt::format("admin-device.outside.local-client-revoked {{\"user\": \"{}\", "
                        "\"home_org\": \"{}\"}}",
                        outsider, other));

  // The setting is still absent here, which counts as off. The row was approved before, but that
  // doesn't carry over once it is revoked.
  Status off = SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(kid),
                              AdminDeviceStatus::kApproved, admin);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(),
            "refused by policy: this org doesn't allow local approval of outside people's devices "
            "(outside_local_approval is off)");
  // The value is a JSON string inside an SQL literal, so the stored text is "24h" with its double
  // quotes.
  Sql(fmt::format(
      "INSERT INTO org_settings (org_id, key, value) VALUES ('{}', 'outside_local_approval', "
      "'\"24h\"')",
      org));
  ASSERT_TRUE(SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(kid),
                             AdminDeviceStatus::kApproved, admin));
  EXPECT_EQ(DeviceState(kid), fmt::format("approved {} true work \"laptop\"", admin));
  // The setting holds a 24h duration, yet this approval leaves local_until NULL on the row.
  EXPECT_EQ(Value(fmt::format(
                "SELECT local_until IS NULL FROM admin_devices WHERE org_id = '{}' AND kid = '{}'",
                org, kid)),
            "true");
  // Two notices for three calls: the refused approval in between must not have sent one.
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0].kind, "device-revoked");
  EXPECT_EQ(
      notices[0].msg,
      fmt::format("this org revoked its local approval of {}'s admin device {}", outsider, kid));
  EXPECT_EQ(notices[1].kind, "device-approved");
  EXPECT_EQ(notices[1].msg,
            fmt::format("a local admin approved {}'s admin device {} here while their home org {} "
                        "can't answer: the home can't confirm it hasn't been revoked there",
                        outsider, kid, other));
}

// A person who can't be read must not pass for a local one: that would let
// this org approve a device their home org decides.
TEST_F(AdminDeviceTest, UnreadablePersonFailsTheDecision) {
  std::string outsider = SeedUser(ParsedHome(other)).Text();
  // The pending row and the session are both in place, so the failure comes from reading the
  // person and not from a missing device.
  std::string kid = Row(outsider, "pending", Later(std::chrono::hours(1)));
  Session(outsider, kid, fmt::format("{{{}}}", org));
  // Postgres accepts 'infinity' as a timestamp but the code reading the row can't convert it,
  // which makes the person exist and still be unreadable.
  Sql(fmt::format("UPDATE users SET created_at = 'infinity' WHERE id = '{}'", outsider));
  int64_t lines = AuditLines(ParsedOrg(org));
  Status st = SetAdminDevice(core, ctx, ParsedOrg(org), ParsedKey(kid),
                             AdminDeviceStatus::kApproved, admin);
  ASSERT_FALSE(st);
  // The read error itself has to come back, rather than a policy refusal or a "not found" that
  // would hide the cause.
  EXPECT_NE(st.error().text().find("cannot scan an infinite timestamp"), std::string::npos)
      << st.error().text();
  // Still undecided and with its end in place, so the request can be approved once the person is
  // readable again.
  EXPECT_EQ(DeviceState(kid), "pending - false work \"laptop\"");
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines);
  EXPECT_TRUE(notices.empty());
}

// The pair approval's form: a group id joins the audit detail.
TEST_F(AdminDeviceTest, DecisionStepRecordsTheGroup) {
  std::string kid = Row(person, "pending", Later(std::chrono::hours(1)));
  std::string text;
  ASSERT_TRUE(core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
    text = KORVEL_TRY(adminDeviceTx(core, ctx, tx, AdminDeviceStatus::kApproved, false, "grp1",
                                    ParsedKey(kid), admin));
    return Ok();
  }));
  // The group is read by key instead of comparing the whole detail, so this check doesn't depend
  // on the other facts recorded there.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail->>'group'"), "grp1");
  EXPECT_EQ(text, fmt::format(R"({} approved device {} of {} ("work \"laptop\"", linux, from )"
                              R"(192.0.2.9))",
                              admin, kid, Label(person)));
}

}  // namespace
}  // namespace korvel::core
