/*
 * Exercises invites from the decision to approve a computer through minting, listing, revoking,
 * renewing and redeeming, mostly against a database the access fixture provides. One table test
 * calls the approval decision directly; the others start from a seeded org, mint through the
 * service, and then compare both the returned answer or refusal text and the rows left in
 * user_invites and the audit. Fixture helpers tie these together by turning an invite's code into
 * the stored hash or the shown id. Notices are collected by a replaced Notify hook, so tests can
 * also check who was told and when. Two clocks matter: the service clock `now` and the database's
 * now(), and tests move one or the other.
 */
#include "core/entry/invites.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/passkey.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/identity/actor_role.h"
#include "core/identity/people.h"
#include "core/ports/testing/integrations.h"
#include "core/service/errors.h"
#include "protocol/codes.h"
#include "protocol/invite.h"
#include "store/store.h"

namespace korvel::core::invites_test {
namespace {

using namespace std::chrono_literals;

// These texts are compared for equality with what the service answers, so rewording a message
// there means changing it here too. They leave out the prefix that Refusal puts in front.
constexpr std::string_view kV2OffUPN = "this control's invite_v2 is off: invite without --upn";
constexpr std::string_view kV2OffApprove =
    "this control's invite_v2 is off: invites can't approve a computer yet (an Admin approves "
    "it after the join)";
constexpr std::string_view kOwnerComputer =
    "an Owner's computer is never approved by an invite: the signer binds an Owner (decisions "
    "214, 466)";
constexpr std::string_view kOwnerUPN =
    "an Owner never uses SSO (decision 460): invite them without --upn";
constexpr std::string_view kUPNWithoutSSO =
    "a work sign-in name (--upn) locks an invite to the org's SSO, and this invite's link names "
    "none";
constexpr std::string_view kSSONeedsUPN =
    "an invite that approves the computer in an org with SSO names the person's work sign-in "
    "name (--upn name@domain), which their sign-in must match; or invite with "
    "--approve_device=false";
constexpr std::string_view kBadUPN =
    "a work sign-in name is name@domain, as the person signs in to your organization (their UPN)";

// A constant c becomes "refused by policy: " + c, the form a policy refusal has once its error is
// turned into text. Conflict and not-found errors carry other prefixes, so tests write those out
// in full.
std::string Refusal(std::string_view text) { return "refused by policy: " + std::string(text); }
// Success gives an empty text, so one EXPECT_EQ covers both outcomes: a case that wants "" and is
// refused prints the refusal itself.
std::string TextOf(const Status& st) { return st ? "" : st.error().text(); }
// The value is dropped on success, so a call that goes through where a refusal is wanted compares
// "" with that text and fails.
template <class T>
std::string TextOf(const Result<T>& r) {
  return r ? "" : r.error().text();
}
// Joins the fields with bars, the flag as a word, so that one comparison checks all three: a tech
// named Carol without approval reads "tech|Carol|false".
std::string ShownText(const protocol::JoinShown& s) {
  return fmt::format("{}|{}|{}", s.role, s.name, s.approve);
}

// Runs without a database, since inviteApproval gets everything it weighs as arguments. The same
// choice can end differently by setting: an admin with no choice made is not approved without a
// UPN, but is approved under SSO once a UPN is given.
TEST(InviteApproval, Decision) {
  // An unset choice is distinct from an explicit no. With invite_v2 on and no SSO, a tech with no
  // choice is approved by default, while a tech with an explicit no is not.
  const std::optional<bool> none, yes = true, no = false;
  struct Case {
    bool v2;
    std::string role;
    std::optional<bool> choice;
    std::string upn;
    bool sso;
    bool approve;      // when allowed
    std::string want;  // the normalised UPN, or the refusal text
    bool ok;
  } cases[] = {
      // invite_v2 off: nothing approves a computer, no UPN lock.
      {false, "owner", none, "", false, false, "", true},
      {false, "tech", none, "", false, false, "", true},
      {false, "viewer", none, "", true, false, "", true},
      {false, "admin", none, "", false, false, "", true},
      {false, "tech", no, "", false, false, "", true},
      {false, "tech", yes, "", false, false, std::string(kV2OffApprove), false},
      {false, "viewer", none, "a@example.com", true, false, std::string(kV2OffUPN), false},
      {false, "admin", no, "a@example.com", true, false, std::string(kV2OffUPN), false},
      // invite_v2 on, no SSO: the roles below Admin approve by default.
      {true, "tech", none, "", false, true, "", true},
      {true, "requester", none, "", false, true, "", true},
      {true, "viewer", none, "", false, true, "", true},
      {true, "admin", none, "", false, false, "", true},
      {true, "admin", yes, "", false, true, "", true},
      {true, "tech", no, "", false, false, "", true},
      {true, "owner", none, "", false, false, "", true},
      {true, "owner", no, "", false, false, "", true},
      {true, "owner", yes, "", false, false, std::string(kOwnerComputer), false},
      {true, "tech", none, "a@example.com", false, false, std::string(kUPNWithoutSSO), false},
      // invite_v2 on, with SSO: approval needs the UPN lock.
      {true, "admin", none, "", true, false, "", true},
      {true, "tech", none, "", true, false, "", true},
      {true, "admin", yes, "", true, false, std::string(kSSONeedsUPN), false},
      {true, "tech", no, "", true, false, "", true},
      {true, "admin", none, " Ann@Example.com ", true, true, "ann@example.com", true},
      {true, "viewer", yes, "ann@example.com", true, true, "ann@example.com", true},
      {true, "tech", no, "ann@example.com", true, false, "ann@example.com", true},
      {true, "owner", none, "ann@example.com", true, false, std::string(kOwnerUPN), false},
      {true, "tech", none, "ann", true, false, std::string(kBadUPN), false},
  };
  // The ok flag decides how want is read: as the normalised UPN of an allowed case, or as the
  // refusal without its prefix. For a refused case the approve column is not looked at.
  for (const Case& c : cases) {
    // Role names in the table must parse, because the value is taken without a check.
    Result<InviteApproval> got =
        inviteApproval(c.v2, ParseEnum<Role>(c.role).value(), c.choice, c.upn, c.sso);
    std::string label =
        fmt::format("v2={} role={} choice={} upn={} sso={}", c.v2, c.role,
                    c.choice ? (*c.choice ? "true" : "false") : "none", c.upn, c.sso);
    if (c.ok) {
      // A failed ASSERT leaves the whole test, so later rows do not run; it has to come first
      // because the next line dereferences the result.
      ASSERT_TRUE(got) << label << ": " << got.error().text();
      EXPECT_EQ(*got, (InviteApproval{c.approve, c.want})) << label;
    } else {
      EXPECT_EQ(TextOf(got), Refusal(c.want)) << label;
    }
  }
}

// kAddDevice: with a fresh key for the add-device redemptions.
template <bool kAddDevice>
class InvitesFixture : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function. Without this
    // check the code below would go on with a fixture that was not fully set up.
    if (IsSkipped() || HasFatalFailure()) return;
    // The hook is installed before anything is seeded, so notices from the seeding are caught as
    // well. It captures this, and takes the lock so that a call from another thread does not race
    // with a test reading the list.
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view org, std::string_view kind, std::string_view msg) {
          std::lock_guard l(mu);
          notices.push_back(fmt::format("{} {}: {}", org, kind, msg));
        };
    // The org is kept as text for building SQL; ParsedOrg turns it back into an id for service
    // calls.
    org = SeedOrg();
    // Seeding may itself have failed fatally, which again does not stop this function, so that is
    // checked before the key is made. In the plain variant this block is not compiled in.
    if constexpr (kAddDevice) {
      if (HasFatalFailure()) return;
      kid = NewKey();
    }
  }

  // The defaults give an invite by the local operator with no handle, no approval choice and no
  // SSO. The role is looked up without stopping on an unknown name, so a bad one still reaches the
  // service and can be refused there. A null context pointer means the fixture's own ctx, which
  // the tests treat as having no actor role.
  Result<NewInvite> Make(std::string_view role, std::string_view name = "Ann Lee",
                         std::string_view handle = "", std::optional<bool> approve = std::nullopt,
                         std::string_view upn = "",
                         std::optional<protocol::SSOProvider> sso = std::nullopt,
                         const Context* with = nullptr) {
    return CreateInviteShown(core, with ? *with : ctx,
                             {.Org = ParsedOrg(org),
                              .Role = FindEnum<Role>(role),
                              .Name = std::string(name),
                              .Handle = std::string(handle),
                              .Actor = "operator:local",
                              .ApproveDevice = approve,
                              .UPN = std::string(upn),
                              .SSO = std::move(sso)});
  }
  // Hex is what a Postgres bytea literal takes after '\x'. A code that cannot be hashed gives "",
  // so the query then compares with an empty bytea instead of stopping the test.
  static std::string HashHex(std::string_view code) {
    auto h = protocol::HashCode(code);
    return h ? HexEncode(*h) : "";
  }
  // The id is worked out from the hash, not from the code, so a test can tell beforehand which id
  // the service will report for an invite.
  static std::string IDOf(std::string_view code) {
    auto h = protocol::HashCode(code);
    return h ? InviteID(*h) : "";
  }
  // The column is pasted in as SQL, so callers can pass whole expressions such as count(*) or a
  // subquery. Where NULL is an expected answer they wrap it in coalesce to get a readable word.
  std::string Col(std::string_view code, std::string_view col) {
    return Value(
        fmt::format("SELECT {} FROM user_invites WHERE hash = '\\x{}'", col, HashHex(code)));
  }
  // Seconds from the service clock to the invite's expiry.
  double LifeSeconds(std::string_view code) {
    // The subtraction is done in the database, but against the service clock's `now` passed in as
    // a literal. Time spent running the test therefore does not count, and callers can compare
    // exactly, for example with 7 * 86400 = 604800 seconds.
    return std::stod(
        Col(code, fmt::format("extract(epoch FROM expires_at - '{}'::timestamptz)", TS(now))));
  }
  // A raw invite row with a chosen hash.
  void RawInvite(const Bytes& hash, std::string_view handle = "",
                 std::string_view expires = "now() + interval '1 day'") {
    // An empty handle is stored as NULL, meaning no identifier. The expiry is pasted in unquoted,
    // so it must be an SQL expression. No uniqueness check of the service is run, which lets a
    // test store a handle that is already in an open invite.
    std::string h = handle.empty() ? "NULL" : fmt::format("'{}'", handle);
    Sql(
        fmt::format("INSERT INTO user_invites (org_id, hash, role, created_by, expires_at, handle) "
                    "VALUES ('{}', '\\x{}', 'viewer', 'operator:local', {}, {})",
                    org, HexEncode(hash), expires, h));
  }
  // A visiting account: its home org is on another controller.
  std::string Visitor() {
    std::string id = NewID("usr");
    // The serial is taken once and used in three places, so the home org, ident and subject of one
    // visitor carry the same value.
    Sql(
        fmt::format("INSERT INTO users (id, display_name, home_org, ident, home_sub) VALUES "
                    "('{0}', 'Visitor', 'org_far{1}', 'v{1}', 'sub-{1}')",
                    id, Serial()));
    return id;
  }
  // Returns a copy made under the lock, so the caller can compare or loop over it without holding
  // the mutex.
  std::vector<std::string> Notices() {
    std::lock_guard l(mu);
    return notices;
  }

  // Helpers read this at the time of the call, so a test may assign a new org between cases and
  // the next Make mints there.
  std::string org;
  std::mutex mu;
  std::vector<std::string> notices;

  // Runs the redemption in an org transaction that then fails when fail is
  // set; the answer it filled.
  Result<AddDeviceAnswer> Redeem(const Context& with, const std::string& user,
                                 std::string_view inviter, bool fail = false) {
    // Builds the credential from the software authenticator, as if a registration had just been
    // verified. Some of its values are looked for later: the user handle in the passkey row and
    // the backup flag in the audit line.
    auth::Credential cred{.ID = authn.credential_id(),
                          .PublicKey = authn.CoseKey(),
                          .UserHandle = ToBytes("handle-1"),
                          .BackupEligible = true,
                          .AAGUID = authn.aaguid(),
                          .AttFmt = "none"};
    // Lives outside the transaction and is filled inside it, so it can hold values even when the
    // transaction then fails. That is why the status is looked at before it is returned.
    AddDeviceAnswer ans;
    Status st = core.DB->InOrg(with, org, [&](store::Tx& tx) -> Status {
      // The device name has outer and doubled spaces so the clean-up can be seen: "  Work  laptop
      // " is stored as "Work laptop".
      KORVEL_TRY(redeemAddDevice(
          core, with, tx,
          {.Org = org, .Kid = kid, .DeviceName = "  Work  laptop ", .DeviceOS = "linux"},
          ParsedPerson(user), inviter, cred, ans));
      // The redemption has already succeeded here. Returning an error from the callback makes the
      // transaction roll back, so its rows and its notice must both be missing afterwards.
      if (fail) return Fail(NewError("a later sign-up step failed"));
      return Ok();
    });
    if (!st) return Fail(st.error());
    return ans;
  }
  // Gives three counts in one text: passkeys, admin devices and add-device audit lines for the
  // person. A committed redemption reads "1 1 1" and one that was rolled back "0 0 0", so a
  // partial write shows at once.
  std::string Written(const std::string& user) {
    return Value(fmt::format(
        "SELECT (SELECT count(*) FROM passkeys WHERE user_id = '{0}') || ' ' || (SELECT "
        "count(*) FROM admin_devices WHERE user_id = '{0}') || ' ' || (SELECT count(*) FROM "
        "audit WHERE verb = 'user.add-device' AND subject = '{0}')",
        user));
  }

  auth::testing::SoftAuthenticator authn;
  // Stays empty in the plain variant, because SetUp fills it when kAddDevice is true.
  std::string kid;
};

using Invites = InvitesFixture<false>;

// The name and handle go in with outer spaces to check trimming along with storage.
TEST_F(Invites, OnlyTheHashIsStored) {
  auto inv = Make("viewer", "  Ann Lee ", " ann.lee ");
  ASSERT_TRUE(inv) << inv.error().text();
  // The approval is false because invite_v2 is not turned on here; with it on and no SSO, a viewer
  // would be approved by default.
  EXPECT_EQ(ShownText(inv->Shown), "viewer|Ann Lee|false");
  // The code is searched for below both as handed out and in its normalised form, since either one
  // in a row would give the invite away.
  auto canonical = protocol::NormalizeCode(inv->Code);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(Col(inv->Code, "count(*)"), "1");
  EXPECT_EQ(Col(inv->Code, "display_name || '|' || handle"), "Ann Lee|ann.lee");
  // Neither the invite row nor its audit line holds the code in any form.
  for (std::string_view text : {std::string_view(inv->Code), std::string_view(*canonical)})
    EXPECT_EQ(Count(fmt::format("FROM user_invites u WHERE row_to_json(u)::text LIKE '%{0}%' OR "
                                "encode(hash, 'escape') LIKE '%{0}%'",
                                text)) +
                  Count(fmt::format("FROM audit WHERE detail::text LIKE '%{}%'", text)),
              0);
  // The audit keeps the name as it was typed, unlike the row. Verb, subject "viewer" and name are
  // joined with single spaces, so the two leading spaces of the name make three in a row here, and
  // its trailing space stays.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || (detail->>'name')"),
            "user.invite viewer   Ann Lee ");
}

// The outer spaces of the first case are trimmed before the form is checked. The accepted handles
// all differ, so no case is refused for clashing with an open invite of an earlier one.
TEST_F(Invites, HandleForm) {
  // One letter plus 62 gives 63 characters, the longest allowed; the case that adds one more makes
  // 64 and is refused. At the other end, a single "a" is one too short.
  std::string a63 = "a" + std::string(62, 'b');
  struct Case {
    std::string handle;
    bool ok;
  } cases[] = {{" x1.y_z-w ", true}, {a63, true},     {a63 + "b", false}, {"a", false},
               {"Ann", false},       {"-ann", false}, {"ann lee", false}};
  for (const Case& c : cases) {
    auto inv = Make("viewer", "Ann", c.handle);
    EXPECT_EQ(bool(inv), c.ok) << c.handle;
    if (!c.ok) {
      EXPECT_EQ(TextOf(inv), Refusal("a handle is 2-63 lowercase letters, digits, dots, dashes "
                                     "or underscores"));
    }
  }
}

// An operator exists as an actor's role in a context, but it is not a role an invite can give.
TEST_F(Invites, UnknownRole) {
  EXPECT_EQ(TextOf(Make("operator")),
            Refusal("role must be owner, admin, tech, requester or viewer"));
}

TEST_F(Invites, OneOpenInvitePerIdentifier) {
  auto first = Make("viewer", "Ann", "ann");
  ASSERT_TRUE(first) << first.error().text();
  std::string id = IDOf(first->Code);
  // The role differs from the first invite's, which shows that the clash goes by the handle alone.
  auto second = Make("admin", "Ann", "ann");
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrConflict));
  EXPECT_EQ(second.error().text(),
            fmt::format("conflict: an open invite already names \"ann\" (id {0}): korvel user "
                        "invite renew --id {0}, or revoke",
                        id));
  // Renewing the open one is not refused by its own old row.
  auto renewed = RenewInvite(core, ctx, ParsedOrg(org), id, "", "operator:local");
  ASSERT_TRUE(renewed) << renewed.error().text();
  // A renewal ends the old invite in the name of whoever renews it, and the new row takes over the
  // handle.
  EXPECT_EQ(Col(first->Code, "revoked_by"), "operator:local");
  EXPECT_EQ(Col(renewed->Code, "handle"), "ann");

  // A person of the org holding the identifier blocks it too.
  SeedUser(ParsedHome(org), "bob");
  auto taken = Make("viewer", "Bob", "bob");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(Is(taken.error(), kErrConflict));
  EXPECT_EQ(taken.error().text(), "conflict: the identifier \"bob\" is taken");
}

// The actor text is the same in each of the minting cases; what differs is the role carried by the
// context. A context without a role passes like an operator or an Owner.
TEST_F(Invites, OwnerInviteNeedsAnOwner) {
  Context admin = WithActorRole(ctx, "admin");
  Context owner = WithActorRole(ctx, "owner");
  Context op = WithActorRole(ctx, "operator");
  struct Case {
    const Context* c;
    bool ok;
  } cases[] = {{&admin, false}, {&owner, true}, {&op, true}, {&ctx, true}};
  // The invites carry no handle, so several open ones for Olga can stand in one org without a
  // conflict.
  for (const Case& c : cases) {
    auto inv = Make("owner", "Olga", "", std::nullopt, "", std::nullopt, c.c);
    EXPECT_EQ(TextOf(inv), c.ok ? "" : Refusal("only an Owner invites an Owner (decision 206)"));
  }
  // Revoking one is guarded the same way.
  auto inv = Make("owner", "Olga");
  ASSERT_TRUE(inv);
  EXPECT_EQ(TextOf(RevokeInvite(core, admin, ParsedOrg(org), IDOf(inv->Code), "user:usr_x")),
            Refusal("only an Owner revokes an Owner invite (decision 206)"));
  // This also shows that the refused revoke above left the invite open, as an invite that is
  // already revoked would be refused.
  EXPECT_TRUE(RevokeInvite(core, op, ParsedOrg(org), IDOf(inv->Code), "operator:local"));
}

// Until an org has a bound Owner, an Owner invite cannot outlast created_at plus 900 seconds. At
// an age of 600 seconds the invite gets about 300 seconds to live, at 890 about ten, and at 900 it
// is refused.
TEST_F(Invites, FirstOwnerDeadlineByTheDatabaseClock) {
  const std::string refusal = Refusal(
      "this org has no Owner and was made more than 15m0s ago: its first Owner can no longer be "
      "bound (decision 214)");
  struct Case {
    int age_s;
    std::string role;
    bool owner_bound;
    std::string want;  // refusal, or "deadline" / "full" for the expiry
  } cases[] = {
      {600, "owner", false, "deadline"}, {890, "owner", false, "deadline"},
      {900, "owner", false, refusal},    {3600, "owner", false, refusal},
      {3600, "admin", false, "full"},  // only an Owner invite waits on the first Owner
      {3600, "owner", true, "full"},
  };
  for (const Case& c : cases) {
    // Each case needs its own org, since both its age and its bound Owner are changed.
    org = SeedOrg();
    // The age is set with the database's now(), the clock the deadline is measured by, so the
    // service clock plays no part in it.
    Sql(fmt::format("UPDATE orgs SET created_at = now() - interval '{} seconds' WHERE id = '{}'",
                    c.age_s, org));
    // The bound Owner is a row in owner_credentials. With it present the age no longer matters,
    // and the invite gets the full life even in an org made an hour ago.
    if (c.owner_bound) {
      std::string u = SeedUser(ParsedHome(org)).Text();
      Sql(
          fmt::format("INSERT INTO owner_credentials (org_id, user_id, credential_id, public_key, "
                      "bound_by) VALUES ('{}', '{}', '\\x01', '\\x02', 'first-owner')",
                      org, u));
    }
    auto inv = Make(c.role, "Olga");
    std::string label = fmt::format("{} s, {}", c.age_s, c.role);
    if (c.want == "deadline") {
      ASSERT_TRUE(inv) << label << ": " << inv.error().text();
      // It ends when the first Owner could last be bound.
      double off = std::stod(
          Col(inv->Code, fmt::format("abs(extract(epoch FROM expires_at - (SELECT created_at + "
                                     "interval '900 seconds' FROM orgs WHERE id = '{}')))",
                                     org)));
      EXPECT_LT(off, 2.0) << label;
    } else if (c.want == "full") {
      ASSERT_TRUE(inv) << label << ": " << inv.error().text();
      // Exact equality works because the life is measured from the service clock, which does not
      // move during the test.
      EXPECT_EQ(LifeSeconds(inv->Code), 7 * 86400.0) << label;
    } else {
      EXPECT_EQ(TextOf(inv), c.want) << label;
    }
  }
}

// Approving a computer shortens an invite's life to 48 hours unless a UPN lock ties it to one
// person, in which case it keeps the 7 days. The 48 hours are an upper limit: a configured 24
// hours stays 24.
TEST_F(Invites, ApprovingInviteLives48Hours) {
  core.Access.InviteV2 = true;
  protocol::SSOProvider sso{.issuer = "https://idp.example", .client_id = "c1"};
  struct Case {
    std::string role;
    std::optional<bool> choice;
    std::string upn;
    Duration ttl;  // configured; zero: the default
    double want_s;
  } cases[] = {
      {"tech", std::nullopt, "", Duration::zero(), 48 * 3600.0},
      {"tech", false, "", Duration::zero(), 7 * 86400.0},
      {"admin", true, "", Duration::zero(), 48 * 3600.0},
      {"admin", true, "ann@example.com", Duration::zero(), 7 * 86400.0},  // locked to a UPN
      {"tech", std::nullopt, "", 24h, 24 * 3600.0},                       // already shorter
  };
  for (const Case& c : cases) {
    core.Access.InviteTTL = c.ttl;
    // A UPN is accepted only together with a provider, and a provider without a UPN would make an
    // explicit approval fail, so the two are set together.
    std::optional<protocol::SSOProvider> with;
    if (!c.upn.empty()) with = sso;
    auto inv = Make(c.role, "Ann", "", c.choice, c.upn, with);
    ASSERT_TRUE(inv) << c.role << ": " << inv.error().text();
    EXPECT_EQ(LifeSeconds(inv->Code), c.want_s) << c.role << " " << c.upn;
    // Checks that the row holds the same approval the caller was shown. Postgres and fmt both
    // write the flag as true or false, so the texts can be compared.
    EXPECT_EQ(Col(inv->Code, "approve_device::text || '|' || coalesce(expect_upn, '')"),
              fmt::format("{}|{}", inv->Shown.approve, c.upn));
  }
}

// Two hashes that differ in their last byte make ids that stay ambiguous until the very last
// character.
TEST_F(Invites, IdPrefixes) {
  Bytes a(32, 0), b(32, 0);
  // The 32 bytes encode to 43 characters. The first 42 carry 252 bits and the last one the
  // remaining four, so this bit changes the last character alone, from A to E. A prefix of 12 or
  // even 42 characters therefore fits both rows.
  b[31] = 1;
  RawInvite(a);
  RawInvite(b);
  std::string full = B64UrlEncode(b);
  ASSERT_EQ(full.substr(0, 12), B64UrlEncode(a).substr(0, 12));
  // The full id stands last because it is the one that does revoke; the refusals before it need
  // both rows as they were made.
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {full.substr(0, 11), Refusal("an invite id has 12 characters, as user invite list shows it")},
      {full.substr(0, 12),
       Refusal(fmt::format("id {} matches 2 invites: give more of it", full.substr(0, 12)))},
      {full.substr(0, 42),
       Refusal(fmt::format("id {} matches 2 invites: give more of it", full.substr(0, 42)))},
      {"zzzzzzzzzzzz", "not found: no invite zzzzzzzzzzzz in this org (user invite list)"},
      {full, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(TextOf(RevokeInvite(core, ctx, ParsedOrg(org), c.id, "operator:local")), c.want)
        << c.id;
  // Looks the row up by its raw hash, since these invites have no code, and makes sure the row
  // named by the full id is the one revoked.
  EXPECT_EQ(
      Value(fmt::format("SELECT revoked_by FROM user_invites WHERE hash = '\\x{}'", HexEncode(b))),
      "operator:local");
  // The text was compared in the table; this checks the kind of the error, which callers can
  // branch on.
  auto missing = RevokeInvite(core, ctx, ParsedOrg(org), "zzzzzzzzzzzz", "operator:local");
  EXPECT_TRUE(!missing && Is(missing.error(), kErrNotFound));
}

// A revoked invite's audit line keeps what the invite was: a join invite's
// role, name and handle (empty ones as ""), an add-device invite's person,
// and its end.
TEST_F(Invites, RevokeKeepsTheInviteInItsAuditLine) {
  auto join = Make("tech", "Ann", "ann");
  ASSERT_TRUE(join) << join.error().text();
  Bytes bare(32, 7);
  RawInvite(bare);  // no name, no handle
  std::string person = SeedUser(ParsedHome(org)).Text();
  auto device =
      CreateAddDeviceInvite(core, ctx, ParsedOrg(org), ParsedPerson(person), "operator:local");
  ASSERT_TRUE(device) << device.error().text();
  // The wanted details are spelled the way Postgres prints jsonb: shorter keys first, then by byte
  // order. So handle comes after the four-letter keys and minted_by last, whatever order the
  // service writes them in.
  struct Case {
    std::string id;
    std::string want;  // the detail without its end
  } cases[] = {
      {IDOf(join->Code), R"({"kind": "join", "name": "Ann", "role": "tech", "handle": "ann", )"
                         R"("minted_by": "operator:local"})"},
      {B64UrlEncode(bare), R"({"kind": "join", "name": "", "role": "viewer", "handle": "", )"
                           R"("minted_by": "operator:local"})"},
      {IDOf(device->Code), fmt::format(R"({{"kind": "add-device", "user": "{}", )"
                                       R"("minted_by": "operator:local"}})",
                                       person)},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RevokeInvite(core, ctx, ParsedOrg(org), c.id, "operator:local")) << c.id;
    EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || (detail - 'expires_at')::text"),
              "user.invite.revoke " + c.want);
    // The expiry differs from run to run, so it is compared in SQL with the row's own. The row is
    // found by turning the base64 of its hash into the URL alphabet; a prefix match serves both
    // the short ids and the full one, which lacks the padding.
    EXPECT_EQ(LastAudit(ParsedOrg(org),
                        fmt::format("(detail->>'expires_at')::timestamptz = (SELECT expires_at "
                                    "FROM user_invites WHERE starts_with(translate(encode(hash, "
                                    "'base64'), '+/', '-_'), '{}'))",
                                    c.id)),
              "true")
        << c.id;
  }
}

TEST_F(Invites, OnlyAnOpenInviteIsRevokedOrRenewed) {
  auto open = Make("viewer", "Ann", "ann");
  auto used = Make("viewer", "Ben");
  auto expired = Make("viewer", "Cat");
  ASSERT_TRUE(open && used && expired);
  // Marks the row as a sign-up would, without running one.
  Sql(fmt::format("UPDATE user_invites SET used_at = now(), used_by = 'usr_x' WHERE hash = '\\x{}'",
                  HashHex(used->Code)));
  // The creation time moves back as well, so the invite still ends after it was made.
  Sql(
      fmt::format("UPDATE user_invites SET expires_at = now() - interval '1 second', created_at "
                  "= now() - interval '1 day' WHERE hash = '\\x{}'",
                  HashHex(expired->Code)));
  std::string id = IDOf(open->Code);
  // Counted before the first revoke, so that the check at the end can tell whether a refused
  // attempt left an audit line.
  int64_t lines = AuditLines(ParsedOrg(org));
  ASSERT_TRUE(RevokeInvite(core, ctx, ParsedOrg(org), id, "operator:local"));
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "verb || ' ' || subject || ' ' || (detail->>'kind') || ' ' || "
                      "(detail->>'handle') || ' ' || (detail->>'minted_by')"),
            fmt::format("user.invite.revoke {} join ann operator:local", id));
  auto msg = [](const std::string& code, std::string_view state) {
    return Refusal(fmt::format("invite {} is {}: only an open invite is revoked or renewed",
                               IDOf(code), state));
  };
  EXPECT_EQ(TextOf(RevokeInvite(core, ctx, ParsedOrg(org), id, "operator:local")),
            msg(open->Code, "revoked"));
  EXPECT_EQ(TextOf(RevokeInvite(core, ctx, ParsedOrg(org), IDOf(used->Code), "operator:local")),
            msg(used->Code, "used"));
  EXPECT_EQ(TextOf(RevokeInvite(core, ctx, ParsedOrg(org), IDOf(expired->Code), "operator:local")),
            msg(expired->Code, "expired"));
  EXPECT_EQ(
      TextOf(RenewInvite(core, ctx, ParsedOrg(org), IDOf(expired->Code), "", "operator:local")),
      msg(expired->Code, "expired"));
  // One more line than at the start: the first revoke wrote it, and the four refusals after it
  // wrote none.
  EXPECT_EQ(AuditLines(ParsedOrg(org)), lines + 1);
}

// The row stops being open between the revoke's read and its update.
TEST_F(Invites, LostRaceIsNoLongerOpen) {
  auto inv = Make("viewer", "Ann");
  ASSERT_TRUE(inv);
  std::string id = IDOf(inv->Code);
  // Two handshakes fix the order: locked says the sign-up holds the row, release lets it commit.
  std::promise<void> locked, release;
  // Needs a thread of its own from the start. With deferred launching the work would not begin
  // until get(), and the wait for locked below would not end.
  std::future<Status> user = std::async(std::launch::async, [&] {
    // A sign-up redeeming the invite holds its row until released.
    return core.DB->InOrg(ctx, org, [&](store::Tx& tx) -> Status {
      // The update takes the row lock and keeps it until the transaction ends. Until then other
      // transactions still see the invite as open, so the revoke's read passes.
      KORVEL_TRY(tx.Exec(ctx, fmt::format("UPDATE user_invites SET used_at = now(), used_by = "
                                          "'usr_race' WHERE hash = '\\x{}'",
                                          HashHex(inv->Code))));
      // Signalled after the update, so the revoke cannot start before the row is locked.
      locked.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  locked.get_future().wait();
  // Runs on its own thread because it blocks on the locked row; the test thread has to stay free
  // to release it.
  std::future<Status> revoke = std::async(std::launch::async, [&] {
    return RevokeInvite(core, ctx, ParsedOrg(org), id, "operator:local");
  });
  // Let go once the revoke waits on the row.
  for (int i = 0; i < 200; ++i) {
    if (Count("FROM pg_stat_activity WHERE datname = current_database() AND "
              "wait_event_type = 'Lock' AND query LIKE "
              "'%UPDATE user_invites%SET revoked_at%'") > 0)
      break;
    std::this_thread::sleep_for(25ms);
  }
  // Must come before either get(), since the sign-up waits for it and the revoke waits for the
  // sign-up.
  release.set_value();
  ASSERT_TRUE(user.get());
  // The wording tells the two paths apart: an invite already used at the read is refused as
  // "used", while this one comes from the update that found the row changed.
  EXPECT_EQ(TextOf(revoke.get()), Refusal(fmt::format("invite {} is no longer open", id)));
  // The sign-up wins: its mark stays, and the revoke leaves no trace on the row.
  EXPECT_EQ(Col(inv->Code, "coalesce(revoked_by, 'none') || ' ' || used_by"), "none usr_race");
}

TEST_F(Invites, RenewalIsOneTransaction) {
  auto inv = Make("tech", " Carol ", "carol");
  ASSERT_TRUE(inv);
  std::string id = IDOf(inv->Code);
  // Another open invite names the same identifier (made before the check
  // existed): the renewal fails after its revoke, which must not stay.
  Bytes other(32, 7);
  // Goes in by SQL because the service would refuse a second open invite for "carol".
  RawInvite(other, "carol");
  auto failed = RenewInvite(core, ctx, ParsedOrg(org), id, "", "operator:local");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), kErrConflict)) << failed.error().text();
  // The old invite must still be open; if the revoke had been committed by itself, the person
  // would be left with no working invite.
  EXPECT_EQ(Col(inv->Code, "coalesce(revoked_at::text, 'open')"), "open");
  // Just the original and the raw one remain, so the failed renewal left no new row behind either.
  EXPECT_EQ(Count(fmt::format("FROM user_invites WHERE org_id = '{}'", org)), 2);

  // Removes the clash, after which the same renewal goes through.
  ASSERT_TRUE(RevokeInvite(core, ctx, ParsedOrg(org), B64UrlEncode(other), "operator:local"));
  auto renewed = RenewInvite(core, ctx, ParsedOrg(org), id, "", "user:usr_a");
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->Replaces, id);
  EXPECT_EQ(renewed->ID, IDOf(renewed->Code));
  EXPECT_EQ(renewed->Kind, "join");
  EXPECT_EQ(renewed->Role, Role::kTech);
  // Comes from the stored row, so the spaces in " Carol " are already gone.
  EXPECT_EQ(renewed->Name, "Carol");
  EXPECT_EQ(renewed->Handle, "carol");
  ASSERT_TRUE(renewed->Shown);
  EXPECT_EQ(ShownText(*renewed->Shown), "tech|Carol|false");
  // The revoke is credited to the person renewing, not to the operator who minted the invite.
  EXPECT_EQ(Col(inv->Code, "revoked_by"), "user:usr_a");
  EXPECT_EQ(Col(renewed->Code, "coalesce(revoked_at::text, 'open') || ' ' || display_name"),
            "open Carol");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || (detail->>'replaces')"),
            fmt::format("user.invite.renew {} {}", renewed->ID, id));
}

// Someone else must rank above the person, so an admin may act for a tech and an operator for an
// admin, but an Owner's device can be added by that Owner alone, not by another Owner. A person
// with no role binding can be helped even by a viewer. A context without a role does not pass for
// a rank here: it is refused for a viewer.
TEST_F(Invites, AddDeviceRankRule) {
  struct Case {
    std::string person_role;  // empty: no binding
    std::string caller;       // the caller's role in the context; "-" none
    bool self;
    std::string refused_role;  // empty: allowed
  } cases[] = {
      {"owner", "admin", false, "owner"}, {"owner", "operator", false, "owner"},
      {"owner", "owner", false, "owner"}, {"owner", "-", true, ""},
      {"admin", "operator", false, ""},   {"admin", "admin", false, "admin"},
      {"tech", "admin", false, ""},       {"viewer", "-", false, "viewer"},
      {"", "viewer", false, ""},
  };
  for (const Case& c : cases) {
    std::string user = SeedUser(ParsedHome(org)).Text();
    if (!c.person_role.empty()) Bind(ParsedOrg(org), ParsedPerson(user), c.person_role);
    Context with = c.caller == "-" ? ctx : WithActorRole(ctx, c.caller);
    // Self is recognised by the actor text naming the same person, which lets the Owner through
    // without a role in the context.
    std::string actor = c.self ? "user:" + user : "user:usr_other";
    // Emptied for each case, so the comparison at the end sees the notices of this one.
    notices.clear();
    auto inv = CreateAddDeviceInvite(core, with, ParsedOrg(org), ParsedPerson(user), actor);
    std::string label = c.person_role + " by " + c.caller;
    if (!c.refused_role.empty()) {
      EXPECT_EQ(TextOf(inv),
                Refusal(fmt::format("only an Owner or the person adds a device for a person with "
                                    "the {} role: someone above them, or they themselves (ZA1v "
                                    "#104 E1)",
                                    c.refused_role)))
          << label;
      // A refused attempt must not tell anyone about an invite that does not exist.
      EXPECT_TRUE(Notices().empty());
      continue;
    }
    ASSERT_TRUE(inv) << label << ": " << inv.error().text();
    EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || (detail->>'self')"),
              fmt::format("user.add-device.invite {} {}", user, c.self))
        << label;
    // The row names a person and leaves the role NULL, which tells it from a join invite.
    EXPECT_EQ(Col(inv->Code, "user_id || ' ' || coalesce(role, '-')"), user + " -");
    std::vector<std::string> want;
    // A notice goes out when somebody else makes the invite; a person adding their own device
    // causes none.
    if (!c.self)
      want.push_back(fmt::format(
          "{} add-device: user:usr_other made an invite that adds a passkey and device to {}'s "
          "account",
          org, personLabel(core, ctx, NamedPerson(user))));
    EXPECT_EQ(Notices(), want) << label;
  }
}

TEST_F(Invites, AddDeviceInviteRevokeAndRenew) {
  std::string owner = SeedUser(ParsedHome(org)).Text();
  Bind(ParsedOrg(org), ParsedPerson(owner), "owner");
  auto inv = CreateAddDeviceInvite(core, ctx, ParsedOrg(org), ParsedPerson(owner), "user:" + owner);
  ASSERT_TRUE(inv);
  std::string id = IDOf(inv->Code);
  // Ending an Owner's add-device invite follows the same rank rule as making one, so an admin
  // cannot cancel it.
  EXPECT_EQ(
      TextOf(RevokeInvite(core, WithActorRole(ctx, "admin"), ParsedOrg(org), id, "user:usr_adm")),
      Refusal("only an Owner or the person revokes the add-device invite of a person with "
              "the owner role: someone above them, or they themselves (ZA1v #104 E1)"));
  // The fifth argument is the issuer for the new link. It makes sense for a join, but the person
  // of an add-device invite already has an account, so a non-empty one is refused and the invite
  // stays open for the next call.
  EXPECT_EQ(
      TextOf(RenewInvite(core, ctx, ParsedOrg(org), id, "https://idp.example", "user:" + owner)),
      Refusal("an add-device invite names no SSO provider: renew it without --sso_issuer"));
  auto renewed = RenewInvite(core, ctx, ParsedOrg(org), id, "", "user:" + owner);
  ASSERT_TRUE(renewed) << renewed.error().text();
  EXPECT_EQ(renewed->Kind, "add-device");
  EXPECT_EQ(renewed->User, owner);
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "verb || ' ' || subject || ' ' || (detail->>'replaces') || ' ' || "
                      "(detail->>'kind')"),
            fmt::format("user.invite.renew {} {} add-device", renewed->ID, id));
  ASSERT_TRUE(RevokeInvite(core, ctx, ParsedOrg(org), renewed->ID, "user:" + owner));
  EXPECT_EQ(Col(renewed->Code, "revoked_by"), "user:" + owner);
}

TEST_F(Invites, AddDeviceInvitePerson) {
  OrgID other = SeedOrg();
  std::string removed = SeedUser(ParsedHome(org)).Text(), visitor = Visitor(),
              elsewhere = SeedUser(other).Text();
  std::string nobody = NewID("usr");
  // Marks the person as removed but keeps the row, so the answer can say so instead of "not
  // found".
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", removed));
  // The last two cases fail at different places: a generated id is well formed and its person is
  // missing, while "usr_nobody" is stopped when it is parsed. Both must read the same to the
  // caller.
  struct Case {
    std::string user;
    std::string want;
  } cases[] = {
      {removed, Refusal(removed + " was removed: invite them again instead")},
      {visitor, Refusal("this person's home org is on another controller: a new computer, and "
                        "its passkey for this org, come from the first visit run on that "
                        "computer")},
      {elsewhere, Refusal("a person's devices are added in their home org")},
      {nobody, "not found: person " + nobody},
      {"usr_nobody", "not found: person usr_nobody"},
  };
  for (const Case& c : cases) {
    // As the verb asks: the person's text parsed first.
    Result<PersonID> who = ParseNamedPerson(c.user);
    EXPECT_EQ(who ? TextOf(CreateAddDeviceInvite(core, ctx, ParsedOrg(org), *who, "operator:local"))
                  : who.error().text(),
              c.want);
  }

  // A dry run makes nothing and tells nobody.
  std::string user = SeedUser(ParsedHome(org)).Text();
  auto dry = CreateAddDeviceInvite(core, store::WithDryRun(ctx), ParsedOrg(org), ParsedPerson(user),
                                   "operator:local");
  // What counts is what a dry run leaves behind, no row and no notice, so its returned value is
  // not checked.
  EXPECT_EQ(Count(fmt::format("FROM user_invites WHERE user_id = '{}'", user)), 0);
  EXPECT_TRUE(Notices().empty());
  (void)dry;
}

using RedeemAddDevice = InvitesFixture<true>;

// A notice sent before the commit could announce a device that was then rolled back, so the
// failing and dry attempts come first and must leave both the tables and the notices empty.
TEST_F(RedeemAddDevice, NoticeOnlyAfterTheCommit) {
  std::string user = SeedUser(ParsedHome(org), "ann").Text();
  // A sign-up that fails later, or runs dry, writes nothing and tells nobody.
  EXPECT_EQ(TextOf(Redeem(ctx, user, "user:usr_adm", true)), "a later sign-up step failed");
  auto dry = Redeem(store::WithDryRun(ctx), user, "user:usr_adm");
  (void)dry;
  EXPECT_EQ(Written(user), "0 0 0");
  EXPECT_TRUE(Notices().empty());

  auto ans = Redeem(ctx, user, "user:usr_adm");
  ASSERT_TRUE(ans) << ans.error().text();
  EXPECT_EQ(ans->User, user);
  EXPECT_EQ(ans->Ident, "ann");
  EXPECT_EQ(ans->AdminDevice, kid);
  EXPECT_EQ(Written(user), "1 1 1");
  // The new device starts as pending: redeeming an invite does not approve it. The inviter is
  // recorded beside it.
  EXPECT_EQ(Value(fmt::format("SELECT status || ' ' || name || ' ' || invited_by FROM "
                              "admin_devices WHERE kid = '{}'",
                              kid)),
            "pending Work laptop user:usr_adm");
  EXPECT_EQ(Value(fmt::format("SELECT name || ' ' || encode(user_handle, 'escape') FROM passkeys "
                              "WHERE user_id = '{}'",
                              user)),
            "Work laptop handle-1");
  // The actor is the person who redeemed the invite; the one who made it appears in the detail.
  EXPECT_EQ(LastAudit(ParsedOrg(org),
                      "actor || ' ' || (detail->>'kid') || ' ' || (detail->>'invited_by') "
                      "|| ' ' || (detail->'passkey'->>'backup_eligible')"),
            fmt::format("user:{} {} user:usr_adm true", user, kid));
  std::vector<std::string> sent = Notices();
  std::string want = fmt::format(
      "{} add-device: a new passkey and device {} were added to {}'s account through "
      "user:usr_adm's invite; it waits for an approval by someone else",
      org, kid, personLabel(core, ctx, NamedPerson(user)));
  // Counts the wanted notice among everything sent, so unrelated notices do not matter but a
  // repeated one fails.
  EXPECT_EQ(std::count(sent.begin(), sent.end(), want), 1) << fmt::format("{}", sent.size());
}

TEST_F(RedeemAddDevice, OwnInviteAndRefusals) {
  std::string user = SeedUser(ParsedHome(org)).Text();
  // The inviter is the person themselves, so the redemption succeeds without an add-device notice;
  // other kinds of notice may still be present, which is why the loop below searches the texts.
  ASSERT_TRUE(Redeem(ctx, user, "user:" + user));
  for (const std::string& n : Notices()) EXPECT_EQ(n.find("add-device:"), std::string::npos) << n;

  std::string removed = SeedUser(ParsedHome(org)).Text(), visitor = Visitor(),
              elsewhere = SeedUser(SeedOrg()).Text();
  Sql(fmt::format("UPDATE users SET removed_at = now() WHERE id = '{}'", removed));
  // The person is checked again at redemption, since they may have been removed after the invite
  // was made. The wording for a removed person differs from the one given at minting; the other
  // two are the same.
  struct Case {
    std::string user, want;
  } cases[] = {
      {removed, Refusal("this invite's person was removed")},
      {visitor, Refusal("this person's home org is on another controller: a new computer, and "
                        "its passkey for this org, come from the first visit run on that "
                        "computer")},
      {elsewhere, Refusal("a person's devices are added in their home org")},
  };
  for (const Case& c : cases) EXPECT_EQ(TextOf(Redeem(ctx, c.user, "operator:local")), c.want);
}

TEST_F(Invites, ListingStatesAndLabels) {
  std::string admin = SeedUser(ParsedHome(org), "adm").Text();
  // Calls the service directly because Make fixes the actor to the local operator, and this test
  // needs a person as the minter to see a label.
  auto open = CreateInviteShown(core, ctx,
                                {.Org = ParsedOrg(org),
                                 .Role = Role::kViewer,
                                 .Name = "Ann",
                                 .Handle = "ann",
                                 .Actor = "user:" + admin});
  auto used = Make("tech", "Ben");
  auto revoked = Make("viewer", "Cat");
  std::string person = SeedUser(ParsedHome(org)).Text();
  auto device =
      CreateAddDeviceInvite(core, ctx, ParsedOrg(org), ParsedPerson(person), "operator:local");
  ASSERT_TRUE(open && used && revoked && device);
  std::string signed_up = SeedUser(ParsedHome(org)).Text();
  Sql(fmt::format("UPDATE user_invites SET used_at = now(), used_by = '{}' WHERE hash = '\\x{}'",
                  signed_up, HashHex(used->Code)));
  ASSERT_TRUE(RevokeInvite(core, ctx, ParsedOrg(org), IDOf(revoked->Code), "user:" + admin));

  // The false asks for open invites alone, which leaves two of the four: Ann's join invite and the
  // add-device one.
  auto openOnly = ListInvites(core, ctx, ParsedOrg(org), false);
  ASSERT_TRUE(openOnly) << openOnly.error().text();
  std::vector<std::string> ids;
  for (const Invite& v : *openOnly) ids.push_back(v.id + " " + v.kind + " " + v.state);
  EXPECT_EQ(ids.size(), 2u);
  auto all = ListInvites(core, ctx, ParsedOrg(org), true);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // Keyed by id so that the checks below do not depend on the order of the listing.
  std::map<std::string, Invite> by;
  for (const Invite& v : *all) by[v.id] = v;
  const Invite& o = by[IDOf(open->Code)];
  EXPECT_EQ(o.minted_by, personLabel(core, ctx, NamedPerson(admin)));
  EXPECT_EQ(o.state, "open");
  EXPECT_EQ(o.handle, "ann");
  EXPECT_EQ(by[IDOf(used->Code)].used_by, personLabel(core, ctx, NamedPerson(signed_up)));
  EXPECT_EQ(by[IDOf(used->Code)].state, "used");
  EXPECT_TRUE(by[IDOf(used->Code)].used_at.has_value());
  EXPECT_EQ(by[IDOf(revoked->Code)].revoked_by, personLabel(core, ctx, NamedPerson(admin)));
  EXPECT_EQ(by[IDOf(revoked->Code)].state, "revoked");
  const Invite& d = by[IDOf(device->Code)];
  EXPECT_EQ(d.kind, "add-device");
  EXPECT_EQ(d.person, personLabel(core, ctx, NamedPerson(person)));
  // The local operator is not a person, so the actor text is shown as it is instead of a label.
  EXPECT_EQ(d.minted_by, "operator:local");
  // An add-device invite has no role, and its JSON must leave the field out altogether, not show
  // it empty.
  EXPECT_EQ(json::Marshal(d).find("\"role\""), std::string::npos);

  // An invite past its end reads expired at the service clock.
  now += std::chrono::days(8);
  auto later = ListInvites(core, ctx, ParsedOrg(org), true);
  ASSERT_TRUE(later);
  for (const Invite& v : *later) {
    if (v.id == IDOf(open->Code)) {
      EXPECT_EQ(v.state, "expired");
    }
  }
}

// Role, name and approval go into the link when invite_v2 is on and a role is given. If either is
// missing, all three are left out, even though the name and the approval are passed in each time.
// Without a control URL there is no link at all.
TEST_F(Invites, LinkText) {
  protocol::SSOProvider sso{.issuer = "https://idp.example", .client_id = "c1"};
  struct Case {
    bool v2;
    bool url;
    std::string role;
    std::string want_role, want_name;
    bool want_approve;
  } cases[] = {
      {true, true, "tech", "tech", "Ann", true},
      {false, true, "tech", "", "", false},
      {true, true, "", "", "", false},
      {true, false, "tech", "", "", false},
  };
  // One code serves all the cases, as the link is built from the arguments and no invite row is
  // stored.
  std::string code = protocol::GenerateCode();
  for (const Case& c : cases) {
    core.Access.InviteV2 = c.v2;
    core.URLs =
        c.url ? std::vector<std::string>{"https://control.example"} : std::vector<std::string>{};
    std::string text = InviteLink(core, ParsedOrg(org), code, &sso, c.role, "Ann", true);
    if (!c.url) {
      EXPECT_EQ(text, "");
      continue;
    }
    auto link = protocol::ParseInviteLink(text);
    ASSERT_TRUE(link) << text << ": " << link.error().text();
    // These four must survive the round trip in each link, whatever the invite_v2 setting.
    EXPECT_EQ(link->Org, org);
    EXPECT_EQ(link->Controller, core.ControllerID);
    EXPECT_EQ(link->API, "https://control.example");
    EXPECT_EQ(link->Issuer, sso.issuer);
    EXPECT_EQ(TextOrEmpty(link->Role), c.want_role) << text;
    EXPECT_EQ(link->Name, c.want_name) << text;
    EXPECT_EQ(link->Approve, c.want_approve) << text;
  }
}

// With no issuer asked for, the org's provider is used when there is exactly one, and none is
// named when there are more. An Owner gets none, and asking for one by name for an Owner is
// refused.
TEST_F(Invites, ProviderOfTheLink) {
  OrgID two = SeedOrg();
  sso.Rule(ParsedOrg(org), "r1", "staff", "viewer", false);
  sso.Rule(two, "r1", "staff", "viewer", false);
  // Gives the second org another issuer beside the shared one, so its choice is ambiguous unless
  // the caller names the issuer.
  Sql(
      fmt::format("INSERT INTO oidc_trust_rules (org_id, id, issuer, client_id, value, role) "
                  "VALUES ('{}', 'r2', 'https://other.example', 'c2', 'staff', 'viewer')",
                  two));
  protocol::SSOProvider mine{
      .issuer = sso.idp.base(), .client_id = "c1", .api_scope = "api://c1/.default"};
  struct Case {
    std::string org, role, issuer;
    std::optional<protocol::SSOProvider> want;
    std::string refusal;
  } cases[] = {
      {org, "viewer", "", mine, ""},
      {org, "owner", "", std::nullopt, ""},
      {two.Text(), "viewer", "", std::nullopt, ""},  // not exactly one provider
      {two.Text(), "viewer", "https://other.example",
       protocol::SSOProvider{"https://other.example", "c2", "api://c2/.default"}, ""},
      {org, "owner", sso.idp.base(), std::nullopt,
       Refusal("an Owner never uses SSO (decision 460): invite them without --sso_issuer")},
      {org, "viewer", "https://idp.example/", std::nullopt,
       Refusal("no trust rule in this org names the issuer \"https://idp.example/\" (idp trust "
               "list)")},
  };
  for (const Case& c : cases) {
    auto got = InviteSSO(core, ctx, ParsedOrg(c.org), FindEnum<Role>(c.role), c.issuer);
    if (!c.refusal.empty()) {
      EXPECT_EQ(TextOf(got), c.refusal);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    // Compares optionals, so an empty answer matches a case that wants no provider; finding none
    // is a success here, not an error.
    EXPECT_EQ(*got, c.want) << c.org << " " << c.role << " " << c.issuer;
  }
}

}  // namespace
}  // namespace korvel::core::invites_test
