/*
 * Runs the approval prompt on hand-built approvals: which listing row is accepted, how the covered
 * bodies are worded, what is refused, and when the prover is called. The builders stack up: a
 * statement envelope goes into a detail, the detail and the body hashes into a view, and the
 * view's JSON into a listing row, so a test can break one layer and leave the others whole.
 * Expected texts are mostly compared in full, so a reworded message has to be changed here too.
 * The clock is passed in as a constant, so expiry doesn't depend on when the tests run.
 */
#include "approvalprompt/prompt.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "protocol/envelope.h"
#include "registry/statement.h"

namespace korvel::approvalprompt {
namespace {

// 2023-11-14T22:13:20Z, the same instant the statements below carry as their ts.
const Time kNow = FromUnixSeconds(1'700'000'000);
// One hour after kNow, 2023-11-14T23:13:20Z. The expected texts spell this instant out, so a new
// value breaks them.
const Time kUntil = FromUnixSeconds(1'700'003'600);

// A registry statement envelope's JSON bytes.
Bytes StatementEnv(std::string type, std::string org, int64_t oseq) {
  // The payload is raw JSON and no previous statement is named, which is why the body shown later
  // has an empty payload and a null oprev.
  registry::Statement st{.type = std::move(type),
                         .org = std::move(org),
                         .oseq = oseq,
                         .ts = "2023-11-14T22:13:20Z",
                         .payload = {"{}"}};
  return ToBytes(registry::NewStatementEnvelope(registry::NewStatementBody(st)).Marshal());
}
// An approval's hashes are taken over the body inside the envelope, not over the envelope, so the
// tests have to unwrap it first. On a parse failure this marks the test failed and returns empty
// bytes; ASSERT_TRUE can't be used in a function that returns a value.
Bytes StatementBody(const Bytes& env) {
  Result<registry::Parsed> p = registry::ParseStatement(env);
  EXPECT_TRUE(p);
  return p ? p->Body : Bytes{};
}
std::string HashOf(const Bytes& b) { return protocol::BodyHash(b); }

// Writes an optional base64 "body" first, then one array of base64 items per named list. A list
// without items still writes its key, so {{"statements", {}}} gives {"statements":[]}; with no
// body and no lists the result is {}.
std::string Detail(const std::vector<std::pair<std::string, std::vector<Bytes>>>& lists,
                   const std::optional<Bytes>& body = std::nullopt) {
  json::Writer w;
  w.BeginObject();
  if (body) {
    w.Key("body");
    w.Base64(*body);
  }
  // The lists are pairs in a vector, not a map, so the keys come out in the order the test wrote
  // them.
  for (const auto& [name, items] : lists) {
    w.Key(name);
    w.BeginArray();
    for (const Bytes& b : items) w.Base64(b);
    w.EndArray();
  }
  w.EndObject();
  return w.Take();
}

// Org, kind and expiry are fixed, and the hashes are taken as given without a look at the detail,
// so a test can pass hashes that don't fit the bodies.
View MakeView(std::string purpose, std::string detail, std::vector<std::string> hashes,
              std::string id = "apr_1") {
  View v;
  v.purpose = std::move(purpose);
  v.approval = auth::OwnerApproval{.id = std::move(id),
                                   .org = "org_a",
                                   .kind = "anchor-use",
                                   .hashes = std::move(hashes),
                                   .not_after = kUntil};
  // The detail is JSON text already, so it goes in as raw JSON and not as a string to be quoted.
  v.detail = {std::move(detail)};
  return v;
}

// The subject is pasted in without quotes, so it must be a complete JSON value: an object, or a
// string with its quotes. The other three are quoted but not escaped, so they must not hold a
// quote or a backslash.
std::string Row(std::string_view id, std::string_view kind, std::string_view state,
                std::string_view subject) {
  // The doubled braces are fmt's escape for one literal brace.
  return fmt::format(R"({{"id":"{}","kind":"{}","state":"{}","subject":{}}})", id, kind, state,
                     subject);
}

// Each case asks for apr_1 and differs from an acceptable listing in one respect, so the expected
// error belongs to that one check.
TEST(VsApprovalPending, FindsThePendingOwnerApproval) {
  const Bytes body = ToBytes(R"({"pv":1})");
  const std::string view = json::Marshal(MakeView("owner-bind", Detail({}, body), {HashOf(body)}));
  // The subject's second form: a JSON string holding the view in standard base64. Marshal adds the
  // quotes that Row leaves out.
  const std::string as_string = json::Marshal(StdB64Encode(AsBytes(view)));
  // Placed in a row that says apr_1 while the approval inside says apr_2; a row whose two ids
  // disagree must be refused.
  const std::string other_id = json::Marshal(MakeView("owner-bind", "{}", {}, "apr_2"));
  struct Case {
    const char* name;
    std::string list;
    std::string org;
    Time now;
    std::string want;  // error; empty: found
  };
  // In "first row wins" an approved row comes before a pending one with the same id, and the first
  // decides, so a later duplicate can't bring the approval back. "expires now" passes kUntil
  // itself as the clock: the approval is already over at that second, not one later. Kinds are
  // compared exactly, so Anchor-Use isn't anchor-use.
  const Case cases[] = {
      {"object subject", "[" + Row("apr_1", "anchor-use", "pending", view) + "]", "org_a", kNow,
       ""},
      {"base64 subject", "[" + Row("apr_1", "anchor-use", "pending", as_string) + "]", "org_a",
       kNow, ""},
      {"first row wins",
       "[" + Row("apr_1", "anchor-use", "approved", view) + "," +
           Row("apr_1", "anchor-use", "pending", view) + "]",
       "org_a", kNow, "approval apr_1 is approved, not pending"},
      {"other kind", "[" + Row("apr_1", "role-bind", "pending", view) + "]", "org_a", kNow,
       "approval apr_1 is a role-bind approval, not an Owner (anchor-use) one"},
      {"another known kind", "[" + Row("apr_1", "tech-device", "pending", view) + "]", "org_a",
       kNow, "approval apr_1 is a tech-device approval, not an Owner (anchor-use) one"},
      {"kind of another case", "[" + Row("apr_1", "Anchor-Use", "pending", view) + "]", "org_a",
       kNow, "approval apr_1 is a Anchor-Use approval, not an Owner (anchor-use) one"},
      {"subject of another approval", "[" + Row("apr_1", "anchor-use", "pending", other_id) + "]",
       "org_a", kNow, "approval apr_1 is a anchor-use approval, not an Owner (anchor-use) one"},
      {"other org", "[" + Row("apr_1", "anchor-use", "pending", view) + "]", "org_b", kNow,
       "approval apr_1 is for org org_a, not this profile's org org_b"},
      {"empty org", "[" + Row("apr_1", "anchor-use", "pending", view) + "]", "", kNow,
       "approval apr_1 is for org org_a, not this profile's org "},
      {"expires now", "[" + Row("apr_1", "anchor-use", "pending", view) + "]", "org_a", kUntil,
       "approval apr_1 expired at 2023-11-14T23:13:20Z"},
      {"not listed", "[" + Row("apr_9", "anchor-use", "pending", view) + "]", "org_a", kNow,
       "no pending approval apr_1"},
      {"not a list", R"({"id":"apr_1"})", "org_a", kNow, "*"},
  };
  // An empty want asks for success, "*" for the listing error's prefix alone, and other texts for
  // the whole message.
  for (const Case& c : cases) {
    Result<View> got = Pending(c.list, c.org, "apr_1", c.now);
    if (c.want.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(got->purpose, "owner-bind") << c.name;
    } else if (c.want == "*") {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().text().starts_with("approval list: ")) << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.want) << c.name;
    }
  }
}

// Pins the exact text an Owner reads for each kind of purpose, including the order of the bodies
// and of the members within them.
TEST(VsApprovalWords, BodiesByPurpose) {
  const Bytes s1 = StatementEnv("ca", "org_a", 4), s2 = StatementEnv("org", "org_a", 5);
  const Bytes trust = ToBytes(R"({"org":"org_a","epoch":2})");
  // The deletion id is odl_ and 26 characters; the refusal test below changes just the last one to
  // get a malformed id.
  const Bytes retire = ToBytes(
      R"({"pv":1,"org":"org_a","op":"retire","deletion":"odl_0123456789ABCDEFGHJKMNPQRS","class":"owner"})");
  const Bytes cancel = ToBytes(
      R"({"pv":1,"org":"org_a","op":"cancel","deletion":"odl_0123456789ABCDEFGHJKMNPQRS","class":"legal"})");
  const Bytes ca_retire = StatementEnv("ca-retire", "org_a", 6);
  // A statement body as shown: members sorted.
  auto Shown = [](std::string_view type, int oseq) {
    // Written out by hand so the sorting is tested against a fixed text: oprev, org, oseq,
    // payload, pv, ts, type is alphabetical order.
    return fmt::format(
        R"({{"oprev":null,"org":"org_a","oseq":{},"payload":{{}},"pv":1,"ts":"2023-11-14T22:13:20Z","type":"{}"}})",
        oseq, type);
  };
  struct Case {
    const char* name;
    View view;
    std::string want;
  };
  // The registry case names its hashes in the reverse order of its envelopes and still passes:
  // hashes are matched without regard to order, while the words follow the detail, #4 and then #5.
  // Where a detail has both a body and statements, the body is shown first. Trust bytes written
  // with org before epoch are shown with epoch first.
  const Case cases[] = {
      {"registry",
       MakeView("registry:ca", Detail({{"envelopes", {s1, s2}}}),
                {HashOf(StatementBody(s2)), HashOf(StatementBody(s1))}),
       "approve apr_1 for org org_a (until 2023-11-14T23:13:20Z), 2 bodies the anchor signs:\n"
       "  - registry ca statement #4 for org_a: " +
           Shown("ca", 4) + "\n  - registry org statement #5 for org_a: " + Shown("org", 5)},
      {"trust",
       MakeView("trust:publish", Detail({{"statements", {s1}}}, trust),
                {HashOf(trust), HashOf(StatementBody(s1))}),
       "approve apr_1 for org org_a (until 2023-11-14T23:13:20Z), 2 bodies the anchor signs:\n"
       "  - trust doc: {\"epoch\":2,\"org\":\"org_a\"}\n  - registry ca statement #4 for org_a: " +
           Shown("ca", 4)},
      {"owner rotate", MakeView("owner-rotate", Detail({}, trust), {HashOf(trust)}),
       "approve apr_1 for org org_a (until 2023-11-14T23:13:20Z), 1 bodies the anchor signs:\n"
       "  - Owner binding change: {\"epoch\":2,\"org\":\"org_a\"}"},
      {"retire",
       MakeView("org-retire", Detail({{"statements", {ca_retire}}}, retire),
                {HashOf(retire), HashOf(StatementBody(ca_retire))}),
       "*signer: retire this org's keys (destroyed after the signer's window)"},
      {"cancel", MakeView("org-retire", Detail({{"statements", {}}}, cancel), {HashOf(cancel)}),
       "approve apr_1 for org org_a (until 2023-11-14T23:13:20Z), 1 bodies the anchor signs:\n"
       "  - signer: cancel the retirement of this org's keys: "
       "{\"class\":\"legal\",\"deletion\":\"odl_0123456789ABCDEFGHJKMNPQRS\",\"op\":\"cancel\","
       "\"org\":\"org_a\",\"pv\":1}"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Words(c.view);
    ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    // A leading star asks for the rest of the text anywhere in the words; the retire case uses it
    // to look for its one phrase.
    if (c.want.starts_with("*"))
      EXPECT_NE(got->find(c.want.substr(1)), std::string::npos) << *got;
    else
      EXPECT_EQ(*got, c.want) << c.name;
  }
}

// Words must give an error, and no words, for an approval it can't show faithfully. The cases
// cover the hash comparison, the decoding of the detail, and the stricter rules for an org-retire
// body.
TEST(VsApprovalWords, RefusesWhatCantBeShown) {
  const Bytes body = ToBytes("same");
  // Passes the text on byte for byte, so a duplicate key survives into the body; a JSON writer or
  // record might not let one through.
  auto retire = [](std::string json) { return ToBytes(json); };
  // Starts with a comma and carries the closing brace, so a case writes the object up to op and
  // appends this.
  const std::string ok_tail = R"(,"deletion":"odl_0123456789ABCDEFGHJKMNPQRS","class":"owner"})";
  const Bytes ca_retire = StatementEnv("ca-retire", "org_a", 6);
  // Same type and number as ca_retire, with just the org changed, so a refusal of it is due to the
  // org.
  const Bytes ca_other = StatementEnv("ca-retire", "org_b", 6);
  const std::string refuse = "approval apr_1: its org-retire body ";
  const std::string hashes =
      "approval apr_1: its bodies don't hash to the approval's hashes; refusing to sign what "
      "can't be shown";
  // Names the true hash of the body and of each statement, so the hashes agree in every org-retire
  // case and the refusal has to come from what the body says.
  auto retireView = [&](const Bytes& b, std::vector<Bytes> statements = {}) {
    std::vector<std::string> h = {HashOf(b)};
    for (const Bytes& s : statements) h.push_back(HashOf(StatementBody(s)));
    return MakeView("org-retire", Detail({{"statements", statements}}, b), h);
  };
  struct Case {
    const char* name;
    View view;
    std::string want;
  };
  // The undecodable detail and the bad statement name no hashes, yet get their own errors and not
  // the hash one: bodies are decoded before hashes are compared. The unknown purpose ends in a
  // quote, to pin that it's escaped in the message. A cancel may not cover even the ca-retire
  // statement of its own org that a retire accepts.
  const Case cases[] = {
      {"a hash named once for two equal bodies",
       MakeView("trust:x", Detail({{"statements", {}}}, body), {HashOf(body), HashOf(body)}),
       hashes},
      {"no bodies", MakeView("registry:x", Detail({{"envelopes", {}}}), {}), hashes},
      {"a hash of another body", MakeView("owner-bind", Detail({}, body), {HashOf(ToBytes("x"))}),
       hashes},
      {"unknown purpose", MakeView("rename\"", "{}", {}),
       "approval apr_1: unknown purpose \"rename\\\"\", so the CLI can't show what it signs"},
      {"undecodable detail", MakeView("owner-bind", R"({"body":"not base64!"})", {}), "*"},
      {"bad statement", MakeView("registry:x", Detail({{"envelopes", {ToBytes("{}")}}}), {}),
       "*a statement in the approval: "},
      {"duplicate key",
       retireView(retire(R"({"pv":1,"pv":1,"org":"org_a","op":"retire")" + ok_tail)),
       refuse + "isn't strict JSON (a duplicate key, or over the size limit); refusing to sign it"},
      {"unknown member",
       retireView(retire(R"({"pv":1,"x":1,"org":"org_a","op":"retire")" + ok_tail)),
       refuse + "isn't a retire or cancel of org org_a; refusing to sign it"},
      {"other org", retireView(retire(R"({"pv":1,"org":"org_b","op":"retire")" + ok_tail)),
       refuse + "isn't a retire or cancel of org org_a; refusing to sign it"},
      {"pv 2", retireView(retire(R"({"pv":2,"org":"org_a","op":"retire")" + ok_tail)),
       refuse + "isn't a retire or cancel of org org_a; refusing to sign it"},
      {"bad deletion id",
       retireView(retire(
           R"({"pv":1,"org":"org_a","op":"retire","deletion":"odl_0123456789ABCDEFGHJKMNPQRI","class":"owner"})")),
       refuse + "has a malformed deletion id or class; refusing to sign it"},
      {"bad class",
       retireView(retire(
           R"({"pv":1,"org":"org_a","op":"retire","deletion":"odl_0123456789ABCDEFGHJKMNPQRS","class":"x"})")),
       refuse + "has a malformed deletion id or class; refusing to sign it"},
      {"cancel with a statement",
       retireView(retire(R"({"pv":1,"org":"org_a","op":"cancel")" + ok_tail), {ca_retire}),
       refuse + "covers a statement that isn't a ca-retire of org org_a; refusing to sign it"},
      {"retire of another org's statement",
       retireView(retire(R"({"pv":1,"org":"org_a","op":"retire")" + ok_tail), {ca_other}),
       refuse + "covers a statement that isn't a ca-retire of org org_a; refusing to sign it"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Words(c.view);
    ASSERT_FALSE(got) << c.name;
    // The lone star has to be tested before the general star case: there its remainder would be
    // empty, and each text starts with an empty prefix. Unlike the test above, a star here asks
    // for a prefix and not for a text anywhere.
    if (c.want == "*")
      EXPECT_TRUE(got.error().text().starts_with("approval detail: ")) << got.error().text();
    else if (c.want.starts_with("*"))
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(1))) << got.error().text();
    else
      EXPECT_EQ(got.error().text(), c.want) << c.name;
  }
  // Two equal bodies match a hash named twice.
  EXPECT_TRUE(Words(MakeView("trust:x", Detail({{"statements", {}}}, body), {HashOf(body)})));
}

// A text of 96 characters is still shown whole; one of 97 is cut to its first 24 and followed by
// its length. Numbers lose their spelling, 1.50 to 1.5 and 1e2 to 100, and bytes that aren't JSON
// are described by their size, so "not json" gives 8 bytes.
TEST(VsApprovalWords, BodyFields) {
  // Parentheses matter: with braces, 96 and 'a' would be taken as two characters instead of a
  // count and a character.
  const std::string t96(96, 'a'), t97(97, 'b');
  struct Case {
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {"{\"z\":\"" + t96 + "\",\"a\":[\"" + t97 + "\",1.50,1e2,true,null]}",
       "{\"a\":[\"" + std::string(24, 'b') + "...(97 chars)\",1.5,100,true,null],\"z\":\"" + t96 +
           "\"}"},
      {"not json", "(8 bytes, not JSON)"},
      {"", "(0 bytes, not JSON)"},
  };
  for (const Case& c : cases) EXPECT_EQ(bodyFields(AsBytes(c.body)), c.want) << c.body;
}

// Counts the calls to the listing and to the prover, since the rule under test is one of order: no
// listing without a prover, and no prover after a failed check.
TEST(VsApprovalAssert, SignsOnlyAfterTheChecks) {
  const Bytes body = ToBytes(R"({"pv":1})");
  View v = MakeView("owner-bind", Detail({}, body), {HashOf(body)});
  const std::string list = "[" + Row("apr_1", "anchor-use", "pending", json::Marshal(v)) + "]";
  int listed = 0;
  ListFn lister = [&](const Context&) -> Result<std::string> {
    listed++;
    return list;
  };
  const Context ctx = Context::Background();
  // nullptr makes an empty prover. The listing counter must still be 0 afterwards, which shows the
  // refusal comes before the list is fetched.
  Result<json::RawJson> none = Assert(ctx, lister, "org_a", "apr_1", nullptr, kNow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "missing --assertion: this profile has no passkey to approve with (korvel login on "
            "the Owner's machine)");
  EXPECT_EQ(listed, 0);

  adminclient::StepUpTicket seen;
  int proved = 0;
  adminclient::Prover prover =
      [&](const Context&, const adminclient::StepUpTicket& t) -> Result<adminclient::ProverAnswer> {
    proved++;
    seen = t;
    // The JSON is what Assert hands back unchanged; the second value isn't part of its result.
    return adminclient::ProverAnswer{{R"({"id":"cred"})"}, "sso"};
  };
  Result<json::RawJson> a = Assert(ctx, lister, "org_a", "apr_1", prover, kNow);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->text, R"({"id":"cred"})");
  // Computed from the view built here, while Assert works on the one it read from the listing, so
  // this also shows that the approval comes through JSON intact. The summary check does the same
  // for the words: the Owner confirms exactly what Words gives.
  EXPECT_EQ(seen.challenge, B64UrlEncode(auth::ApprovalChallenge(v.approval)));
  EXPECT_EQ(seen.summary, *Words(v));
  EXPECT_TRUE(seen.ticket.empty());

  // Any failed check: the prover is never called.
  EXPECT_FALSE(Assert(ctx, lister, "org_b", "apr_1", prover, kNow));
  // A listing that fails gives its own error back without an added prefix.
  ListFn broken = [](const Context&) -> Result<std::string> { return Fail("approval list: no"); };
  Result<json::RawJson> b = Assert(ctx, broken, "org_a", "apr_1", prover, kNow);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "approval list: no");
  // Still 1, from the successful call: neither the wrong org nor the broken listing got as far as
  // the prover.
  EXPECT_EQ(proved, 1);
}

}  // namespace
}  // namespace korvel::approvalprompt
