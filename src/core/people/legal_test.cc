/*
 * Exercises the legal code in three layers: statementText on literal notices, the pin and the
 * sign-up check on a notice file in a scratch directory, and the recording and listing of
 * acceptances on a seeded database. Most refusals are compared as whole strings, so rewording a
 * message in the code means changing it here too. The tables lean on the order of the checks,
 * since an input that breaks two of them must get the earlier one's answer.
 */
#include "core/people/legal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/random.h"
#include "base/refusal.h"
#include "base/sha256.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/identity/test_people_fixture.h"
#include "store/db/models_devices.h"
#include "store/store.h"

namespace korvel::core::legal_test {
namespace {

namespace fs = std::filesystem;

// Success reads as "", so one comparison covers both outcomes: a call that wrongly succeeds shows
// up as "" against the wanted error.
std::string ErrText(const Status& st) { return st ? "" : st.error().text(); }

// Runs statementText without files or a pin. The refused notices are each a small change to an
// accepted one, such as a blank after the heading or a closing run one backtick too long.
TEST(StatementText, NoticeForm) {
  struct Case {
    std::string notice;
    std::string want;  // the words, or the error
    bool ok;
  } cases[] = {
      {"# Sign-up\n\n## Text\n\n```\nI accept the terms\n\n   and the policy \n```\nend\n",
       "I accept the terms and the policy", true},
      {"## Text\r\n```text\r\nOne\r\nTwo\r\n```\r\n", "One Two", true},
      {"## Text\n```\nOne\n```  \t\n", "One", true},  // blanks after the closing fence
      {"## Text\n````\nOne\n````\n", "One", true},    // a longer run closes itself
      {"## Text\n```\nOne\n````\n",
       "no statement: the fenced block must close with the backtick "
       "run that opens it",
       false},
      {"## Text\n````\nOne\n```\n",
       "no statement: the fenced block must close with the backtick "
       "run that opens it",
       false},
      {"## Text\n```a`b\nOne\n```\n",
       "no statement: the fenced block must close with the "
       "backtick run that opens it",
       false},
      {"## Text\n```\nOne\n``` x\n",
       "no statement: the fenced block must close with the backtick "
       "run that opens it",
       false},
      {"## Text \n```\nOne\n```\n",
       "no statement: the notice needs exactly one \"## Text\" line, not 0", false},
      {"## Text\n## Text\n```\nOne\n```\n",
       "no statement: the notice needs exactly one \"## Text\" line, not 2", false},
      {"## Text\n```\nOne\n```\n```\n",
       "no statement: the notice needs exactly one fenced block (two fence lines), not 3 fence "
       "lines",
       false},
      {"## Text\nOne\n",
       "no statement: the notice needs exactly one fenced block (two fence "
       "lines), not 0 fence lines",
       false},
      {"```\nOne\n```\n## Text\n", "no statement: the fenced block comes before \"## Text\"",
       false},
      {"## Text\n \t\nsee below\n```\nOne\n```\n",
       "no statement: text between \"## Text\" and its fenced block", false},
      {"## Text\n```\n \n\t\n```\n", "no statement: the \"## Text\" block is empty", false},
  };
  // A refused notice that gets through yields "" and differs from its want, which is never empty
  // in those cases. The ASSERT guards the dereference and ends the test, while a failed EXPECT
  // lets the other cases run.
  for (const Case& c : cases) {
    Result<std::string> got = statementText(AsBytes(c.notice));
    if (c.ok) {
      ASSERT_TRUE(got) << c.notice << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.notice;
    } else {
      EXPECT_EQ(got ? "" : got.error().text(), c.want) << c.notice;
    }
  }
}

constexpr std::string_view kNotice =
    "# The sign-up statement\n\n## Text\n\n```\nI agree to the "
    "terms\nfor my org.\n```\n";

// The hash is that of the id, which gives each text a well-formed digest of its own without a real
// document. id is copied, not moved, because the title and the hash read it as well.
LegalText Text(std::string id, std::string version = "1.0.0") {
  return {.id = id,
          .title = "The " + id,
          .version = std::move(version),
          .sha256 = HexEncode(Sha256(id))};
}

// A valid pin over a notice file in a scratch directory.
class LegalPinTest : public ::testing::Test {
 protected:
  // Four random bytes, eight hex digits, keep the directories of runs at the same time apart.
  void SetUp() override {
    dir = fs::temp_directory_path() / ("korvel-legal-" + HexEncode(RandomBytes(4)));
    fs::create_directories(dir);
    notice = (dir / "signup.md").string();
    WriteNotice(kNotice);
  }
  void TearDown() override { fs::remove_all(dir); }

  // A failed ASSERT in a helper leaves only the helper; the calling test goes on, already marked
  // as failed.
  void WriteNotice(std::string_view text) { ASSERT_TRUE(WriteFileDurable(notice, text)); }
  // Builds a fresh pin that passes LoadLegal as long as the file still holds kNotice.
  LegalPin Pin() {
    LegalPin p{.base_url = "https://legal.example/texts/",
               .docs = {Text("terms"), Text("aup"), Text("dpa"), Text("privacy")},
               .statement = Text("signup"),
               .statement_file = notice};
    // Replaces the hash Text made from the id. It is taken from kNotice and not from the file, so
    // a test that rewrites the file must set the hash too.
    p.statement.sha256 = HexEncode(Sha256(kNotice));
    return p;
  }

  fs::path dir;
  std::string notice;
};

// Walks through LoadLegal from the first check to the last, each time on a pin that is valid but
// for the case's change.
TEST_F(LegalPinTest, ChecksInOrder) {
  ASSERT_TRUE(LoadLegal(nullptr));
  LegalPin good = Pin();
  // The second call, in the message, is made only when the first has failed.
  ASSERT_TRUE(LoadLegal(&good)) << ErrText(LoadLegal(&good));
  EXPECT_EQ(good.words, "I agree to the terms for my org.");

  // Each case breaks one check and the next one too: the earlier check is
  // the one that answers.
  std::string other_hash = HexEncode(Sha256("another text"));
  struct Case {
    std::string name;
    std::function<void(LegalPin&)> change;
    std::string want;
  } cases[] = {
      {"http base",
       [](LegalPin& p) {
         p.base_url = "http://legal.example/";
         // The blank title would be refused by the next check, so this also shows that the base
         // URL is judged first.
         p.docs[1].title = " ";
       },
       "legal.base_url must be an https:// URL ending in /"},
      {"no slash", [](LegalPin& p) { p.base_url = "https://legal.example"; },
       "legal.base_url must be an https:// URL ending in /"},
      {"blank title",
       [](LegalPin& p) {
         p.docs[1].title = " \t";
         // This would be a duplicate id, but the loop reaches the blank title of docs[1] before
         // docs[2].
         p.docs[2].id = "terms";
       },
       "legal: \"aup\" needs a title"},
      {"twice",
       [](LegalPin& p) {
         p.docs[2].id = "terms";
         // The bad version waits for CheckAccepted, which runs after the loop that finds the
         // duplicate.
         p.docs[3].version = "01.0.0";
       },
       "legal: \"terms\" is pinned twice"},
      {"statement pinned as a doc", [](LegalPin& p) { p.docs.push_back(Text("signup")); },
       "legal: \"signup\" is pinned twice"},
      {"version form",
       [](LegalPin& p) {
         // The docs come first in the list CheckAccepted gets, so docs[3] is reported as
         // accepted[3].
         p.docs[3].version = "01.0.0";
         p.docs[2].id = "dpa2";
       },
       "legal: accepted[3]: version must be semver"},
      {"nine entries",
       [](LegalPin& p) {
         // Four docs, four more and the statement make nine entries, one over the limit; three
         // more would still fit.
         for (std::string id : {"a1", "a2", "a3", "a4"}) p.docs.push_back(Text(id));
       },
       "legal: accepted: at most 8 entries"},
      {"no dpa",
       [](LegalPin& p) {
         p.docs[2].id = "cookies";
         // The missing dpa is reported first, since the needed docs are checked before the
         // statement's id.
         p.statement.id = "consent";
       },
       "legal: the docs must include dpa"},
      {"statement id",
       [this](LegalPin& p) {
         p.statement.id = "consent";
         // The file doesn't exist, so the wanted answer also shows that the id is checked before
         // anything is read.
         p.statement_file = (dir / "missing.md").string();
       },
       "legal: the statement is notice \"signup\", not \"consent\""},
      {"hash", [&](LegalPin& p) { p.statement.sha256 = other_hash; },
       fmt::format("legal.statement_file hashes to {}, not the pinned signup 1.0.0",
                   HexEncode(Sha256(kNotice)))},
  };
  for (const Case& c : cases) {
    LegalPin p = Pin();
    c.change(p);
    EXPECT_EQ(ErrText(LoadLegal(&p)), c.want) << c.name;
    // A failed load must not leave words behind.
    EXPECT_EQ(p.words, "") << c.name;
  }

  // Only the prefix is compared, because the rest is whatever ReadFile reports.
  LegalPin missing = Pin();
  missing.statement_file = (dir / "missing.md").string();
  std::string err = ErrText(LoadLegal(&missing));
  EXPECT_TRUE(err.starts_with("legal.statement_file: ")) << err;

  // A notice whose hash is pinned but whose block is empty.
  std::string empty = "## Text\n```\n```\n";
  // Comes after the table, whose cases need the file to hold kNotice. The hash below matches the
  // new bytes, so LoadLegal gets past the digest check and fails on the words.
  WriteNotice(empty);
  LegalPin bad = Pin();
  bad.statement.sha256 = HexEncode(Sha256(empty));
  EXPECT_EQ(ErrText(LoadLegal(&bad)),
            "legal.statement_file: no statement: the \"## Text\" block is empty");
}

// Needs a Core with nothing but the pin set, so it runs without a database.
TEST_F(LegalPinTest, TermsAndSignupAcceptances) {
  Core c;
  EXPECT_FALSE(SignupTerms(c));
  // A fixed request time keeps the limits below exact to the millisecond.
  const int64_t ts = 1'800'000'000'000;
  EXPECT_EQ(ErrText(checkSignupAccepted(c, {}, ts)),
            "refused by policy: self-serve sign-up is closed: this instance pins no legal texts "
            "to accept");

  // Loaded before it is handed to the Core, because SignupTerms copies the words that LoadLegal
  // fills in.
  auto pin = std::make_shared<LegalPin>(Pin());
  ASSERT_TRUE(LoadLegal(pin.get()));
  c.Access.Legal = pin;
  auto terms = SignupTerms(c);
  ASSERT_TRUE(terms);
  EXPECT_EQ(terms->statement, "I agree to the terms for my org.");
  std::vector<std::string> urls;
  for (const LegalText& t : terms->texts) urls.push_back(t.url);
  EXPECT_EQ(urls, (std::vector<std::string>{
                      "https://legal.example/texts/terms", "https://legal.example/texts/aup",
                      "https://legal.example/texts/dpa", "https://legal.example/texts/privacy",
                      "https://legal.example/texts/signup"}));

  // Every pinned text ticked at the given offsets from the request time.
  auto all = [&](int64_t at) {
    std::vector<protocol::Acceptance> out;
    for (const LegalText& t : terms->texts)
      out.push_back({.doc = t.id, .version = t.version, .sha256 = t.sha256, .at = at});
    return out;
  };
  const int64_t hour = 3'600'000, year = 31'536'000'000, five_min = 300'000;
  const std::string form =
      "refused by policy: accepted[0]: at must be within a year before the request and not "
      "after it";
  const std::string stale =
      "refused by policy: accepted[0]: ticked more than an hour before the "
      "sign-up";
  // The cases stand in pairs one millisecond apart, on either side of each limit: the hour, the
  // year and the five minutes ahead. An acceptance over a year old is also over an hour old, but
  // gets the form refusal because CheckAccepted runs first.
  struct Case {
    std::string name;
    std::vector<protocol::Acceptance> accepted;
    std::string want;
  } cases[] = {
      {"an hour before", all(ts - hour), ""},
      {"over an hour", all(ts - hour - 1), stale},
      {"a year before", all(ts - year), stale},  // in form, but stale
      {"over a year", all(ts - year - 1), form},
      {"5 min after", all(ts + five_min), ""},
      {"over 5 min after", all(ts + five_min + 1), form},
  };
  for (const Case& k : cases)
    EXPECT_EQ(ErrText(checkSignupAccepted(c, k.accepted, ts)), k.want) << k.name;

  // Starts from a full list ticked one second before the request, so the time can't be the cause
  // of a refusal and the change made by f is.
  auto changed = [&](std::function<void(std::vector<protocol::Acceptance>&)> f) {
    auto a = all(ts - 1000);
    f(a);
    return a;
  };
  // The indexes follow the pinned order: 0 terms, 1 aup, 2 dpa, 3 privacy, 4 signup.
  struct Other {
    std::vector<protocol::Acceptance> accepted;
    std::string want;
  } others[] = {
      {changed([](auto& a) { a[2].version = "1.0.1"; }),
       "refused by policy: accepted[2]: dpa 1.0.1 isn't this instance's current text: read GET "
       "/v1/admin/legal again"},
      {changed([](auto& a) { a[1].sha256 = std::string(64, 'a'); }),
       "refused by policy: accepted[1]: aup 1.0.0 isn't this instance's current text: read GET "
       "/v1/admin/legal again"},
      {changed([](auto& a) { a[0].doc = "cookies"; }),
       "refused by policy: accepted[0]: cookies 1.0.0 isn't this instance's current text: read "
       "GET /v1/admin/legal again"},
      {changed([](auto& a) { a.erase(a.begin() + 2); }),
       "refused by policy: a self-serve sign-up accepts dpa too (GET /v1/admin/legal)"},
      {changed([](auto& a) {
         // The later entry goes first: erasing index 1 before it would leave four entries and
         // nothing at index 4.
         a.erase(a.begin() + 4);
         a.erase(a.begin() + 1);
       }),
       "refused by policy: a self-serve sign-up accepts aup, signup too (GET /v1/admin/legal)"},
      {changed([](auto& a) { a.push_back(a[0]); }),
       "refused by policy: accepted[5]: terms 1.0.0 twice"},
  };
  for (const Other& o : others) EXPECT_EQ(ErrText(checkSignupAccepted(c, o.accepted, ts)), o.want);
}

// Runs the recorders against the fixture's database, with one new organisation per test.
class Acceptances : public testing::PeopleFixture {
 protected:
  void SetUp() override {
    PeopleFixture::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // looked for here before seeding.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
  }
  // Seeds a device and reads back its kid, so the row holds what the database holds. Of the
  // device, RecordAcceptances reads id, kid and kind.
  store::db::Device DeviceRow(std::string_view kind) {
    std::string id = SeedDevice(ParsedOrg(org), "dev", kind);
    return {.id = id,
            .org_id = ParsedOrg(org),
            .kid = Value(fmt::format("SELECT kid FROM devices WHERE id = '{}'", id)),
            .kind = ParseDeviceKind(kind).value()};
  }
  // Each call is a transaction of its own, so a resend meets rows that are already committed.
  Status Record(const std::vector<protocol::Acceptance>& a, const store::db::Device& d) {
    return core.DB->InOrg(ctx, org,
                          [&](store::Tx& tx) { return RecordAcceptances(ctx, tx, a, d); });
  }
  // The hash depends on the doc alone: "aup" at 1.0.0 and at 1.1.0 carry the same one and differ
  // only by version.
  protocol::Acceptance Accept(std::string doc, std::string version = "1.0.0") {
    return {.doc = doc, .version = version, .sha256 = HexEncode(Sha256(doc)), .at = UnixMilli(now)};
  }

  std::string org;
};

TEST_F(Acceptances, ClickWrapOnlyOnceAndOnlyWithAPerson) {
  store::db::Device gw = DeviceRow("gateway"), phone = DeviceRow("mobile");
  // An empty list passes even for a gateway, as it is answered before the kind is looked at.
  EXPECT_TRUE(Record({}, gw));
  Status refused = Record({Accept("terms")}, gw);
  ASSERT_FALSE(refused);
  const Refusal* r = AsRefusal(refused.error());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "policy_denied");
  EXPECT_EQ(r->Detail, "accepted: a gateway device has no person to accept");

  ASSERT_TRUE(Record({Accept("terms"), Accept("aup")}, phone));
  // Both counters query again at each call, so they can be read after each step.
  auto rows = [&] { return Count(fmt::format("FROM acceptances WHERE org_id = '{}'", org)); };
  auto lines = [&] {
    return Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'legal.accept'", org));
  };
  EXPECT_EQ(rows(), 2);
  // The device's id appears twice because it is part of the actor and also the subject. The
  // doubled braces are how fmt writes a single one.
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || subject || ' ' || detail::text"),
            fmt::format("device:{0} {0} {{\"docs\": [\"terms@1.0.0\", \"aup@1.0.0\"], "
                        "\"method\": \"app-clickwrap\"}}",
                        phone.id));
  EXPECT_EQ(lines(), 1);
  // A resend writes neither a row nor a line; a newer version is recorded alone.
  ASSERT_TRUE(Record({Accept("terms"), Accept("aup")}, phone));
  EXPECT_EQ(rows(), 2);
  EXPECT_EQ(lines(), 1);
  // Of the two, only aup at 1.1.0 is new: the rows go from 2 to 3, and the second audit line names
  // that one alone.
  ASSERT_TRUE(Record({Accept("terms"), Accept("aup", "1.1.0")}, phone));
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(lines(), 2);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail->>'docs'"), R"(["aup@1.1.0"])");
  // DISTINCT folds the three rows into one value, which is possible only if they share method and
  // device.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(DISTINCT method || ' ' || device_id, ',') FROM "
                              "acceptances WHERE org_id = '{}'",
                              org)),
            "app-clickwrap " + phone.id);
}

// Covers the person's side of the records, then pages through a mix of sign-up and device rows.
TEST_F(Acceptances, SignupRecordsAndListing) {
  PersonID person = SeedUser(ParsedHome(org));
  std::string kid = NewKey();
  Status st = core.DB->InOrg(ctx, org, [&](store::Tx& tx) {
    return recordSignupAcceptances(ctx, tx, ParsedOrg(org), ParsedPerson(person), ParsedKey(kid),
                                   {Accept("terms"), Accept("signup")});
  });
  ASSERT_TRUE(st) << st.error().text();
  // Ordering by id shows that the rows were written in the order given. In "signup signup" the
  // first word is the doc and the second the method.
  EXPECT_EQ(Value(fmt::format("SELECT string_agg(doc || ' ' || method || ' ' || person_id, ',' "
                              "ORDER BY id) FROM acceptances WHERE org_id = '{}'",
                              org)),
            fmt::format("terms signup {0},signup signup {0}", person));
  // A failing insert is returned and aborts the caller's transaction.
  Status dup = core.DB->InOrg(ctx, org, [&](store::Tx& tx) {
    // The first aup goes in and the second fails. The count staying at 2 shows that the first was
    // rolled back with it.
    return recordSignupAcceptances(ctx, tx, ParsedOrg(org), ParsedPerson(person),
                                   ParsedKey(NewKey()), {Accept("aup"), Accept("aup")});
  });
  EXPECT_FALSE(dup);
  EXPECT_EQ(Count(fmt::format("FROM acceptances WHERE org_id = '{}'", org)), 2);

  // An endpoint is the other kind RecordAcceptances admits. Its row is the third, after the two
  // from the sign-up.
  store::db::Device phone = DeviceRow("endpoint");
  ASSERT_TRUE(Record({Accept("privacy")}, phone));
  // A limit of 2 over three rows leaves one for the next page.
  auto page = ListAcceptances(core, ctx, ParsedOrg(org), "user:usr_adm", "", 0, 2);
  ASSERT_TRUE(page) << page.error().text();
  ASSERT_EQ(page->size(), 2u);
  EXPECT_EQ((*page)[0].doc, "terms");
  EXPECT_EQ(LastAudit(ParsedOrg(org), "verb || ' ' || subject || ' ' || detail::text"),
            fmt::format("acceptance.list {} {{\"rows\": 2, \"after\": 0}}", org));
  // The id of the last row seen is the cursor; that row isn't returned again, so just the device's
  // row is left.
  auto rest = ListAcceptances(core, ctx, ParsedOrg(org), "user:usr_adm", "", (*page)[1].id, 10);
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].doc, "privacy");
  // The sign-up rows weren't recorded for this device, so the filter leaves one row of three, and
  // the audit line names the device as it was sent.
  auto mine = ListAcceptances(core, ctx, ParsedOrg(org), "user:usr_adm", phone.id, 0, 10);
  ASSERT_TRUE(mine);
  ASSERT_EQ(mine->size(), 1u);
  EXPECT_EQ((*mine)[0].device_id, phone.id);
  EXPECT_EQ(LastAudit(ParsedOrg(org), "detail->>'device'"), phone.id);
}

}  // namespace
}  // namespace korvel::core::legal_test
