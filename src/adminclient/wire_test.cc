/*
 * Pins the admin wire records to exact bytes: literal JSON is read into records and arguments,
 * records are written out again, and both are compared with fixed text or hashes. The hash tests
 * go through protocol::BodyHash over hand-written canonical text, so a change in member order,
 * escaping or spacing in the writer shows up here as a failed hash. The table tests hold one row
 * per record shape and name the failing row in the message.
 */
#include "adminclient/wire.h"

#include <gtest/gtest.h>

#include "protocol/envelope.h"

namespace korvel::adminclient {
namespace {

// A parse failure is recorded but does not stop the test, so the caller goes on with whatever the
// map holds; the printed text tells which input failed.
Args Decode(std::string_view text) {
  Args a;
  Status st = json::Unmarshal(text, &a);
  EXPECT_TRUE(st) << text << ": " << st.error().text();
  return a;
}

// Two sides hash the arguments on their own, so equal arguments must lead to equal bytes, whatever
// their spelling on the wire.
TEST(AdminWire, ArgsHashIsTheBodyHashOfTheOneJSONForm) {
  // The empty map and no map at all hash the two bytes "{}".
  EXPECT_EQ(ArgsHash(Args{}), "RBNvo1WzZ4oRRq0W9-hknpT7T8If536DEMBg9hyq_4o");
  EXPECT_EQ(ArgsHash(Decode("{}")), ArgsHash(Args{}));

  // Members sorted, raw values compacted, "<" ">" "&" escaped: the same
  // arguments sent in another order or layout hash alike.
  Args a = Decode(R"({ "zone": "a<b&c>", "org": "org_1", "tags": [ "x", "y" ] })");
  // Same three members in another order, without blanks, and with the escapes already in the text.
  // Both spellings must come down to org, tags, zone with "<", "&" and ">" escaped.
  Args b = Decode(R"({"tags":["x","y"],"org":"org_1","zone":"a\u003cb\u0026c\u003e"})");
  EXPECT_EQ(ArgsHash(a), ArgsHash(b));
  EXPECT_EQ(ArgsHash(a), protocol::BodyHash(
                             R"({"org":"org_1","tags":["x","y"],"zone":"a\u003cb\u0026c\u003e"})"));

  // A number and the same digits as a string are different arguments.
  EXPECT_NE(ArgsHash(Decode(R"({"n":5})")), ArgsHash(Decode(R"({"n":"5"})")));
  // SHA-256 gives 32 bytes, which is 256 bits; at 6 bits a character that takes 43 characters
  // without padding.
  EXPECT_EQ(ArgsHash(a).size(), 43u);
}

TEST(AdminWire, ReadersGiveTheZeroValueForMissingOrMistyped) {
  // One object with a member for each kind of value. The number in "big" is 2^64-1, more than an
  // int64_t holds, so it must read as 0 and not wrap to -1.
  Args a = Decode(R"({"s":"a, b","i":12,"is":"12","f":3.5,"big":18446744073709551615,)"
                  R"("t":true,"l":["a","b"],"mixed":["a",1],"n":null,"empty":"",)"
                  R"("commas":",x,,"})");
  // Each row names one argument and what all five readers give for it, so a value is tested with
  // the matching reader and with the mistyped ones too.
  struct Case {
    const char* name;
    std::string str;
    int64_t i;
    bool b;
    // Text is split without trimming: "a, b" gives "a" and " b", and the three commas in ",x,,"
    // give four pieces. The empty text gives no piece at all. One number in "mixed" voids the
    // whole list instead of leaving "a".
    std::vector<std::string> list;
    // Has is what tells a null value from a missing one: "n" and "missing" differ in this column
    // alone.
    bool has;
  } cases[] = {
      {"s", "a, b", 0, false, {"a", " b"}, true},
      {"i", "", 12, false, {}, true},
      {"is", "12", 0, false, {"12"}, true},
      {"f", "", 0, false, {}, true},
      {"big", "", 0, false, {}, true},
      {"t", "", 0, true, {}, true},
      {"l", "", 0, false, {"a", "b"}, true},
      {"mixed", "", 0, false, {}, true},
      {"n", "", 0, false, {}, true},
      {"empty", "", 0, false, {}, true},
      {"commas", ",x,,", 0, false, {"", "x", "", ""}, true},
      {"missing", "", 0, false, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Str(a, c.name), c.str) << c.name;
    EXPECT_EQ(Int(a, c.name), c.i) << c.name;
    EXPECT_EQ(Bool(a, c.name), c.b) << c.name;
    EXPECT_EQ(List(a, c.name), c.list) << c.name;
    EXPECT_EQ(Has(a, c.name), c.has) << c.name;
  }
}

// Expected texts follow the order in which the members are described, not the alphabet; only maps
// are sorted. The nonce is not among the described members of Request, so setting it leaves no
// trace. The raw org value carries blanks around it and a bare "&", and comes out compacted and
// escaped.
TEST(AdminWire, RecordsLeaveEmptyMembersOut) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"bare request", json::Marshal(Request{.nonce = "never sent"}), R"({"args":{}})"},
      {"full request",
       json::Marshal(
           Request{.args = {{"org", {R"( "o&1" )"}}}, .idempotency_key = "k1", .dry_run = true}),
       R"({"args":{"org":"o\u00261"},"idempotency_key":"k1","dry_run":true})"},
      {"refusal", json::Marshal(Response{.error = "no", .code = "refused"}),
       R"({"ok":false,"error":"no","code":"refused"})"},
      {"answer",
       json::Marshal(Response{.ok = true, .result = {R"({"a": 1})"}, .home_clip_ms = 1500}),
       R"({"ok":true,"result":{"a":1},"home_clip_ms":1500})"},
      {"arg", json::Marshal(Arg{.name = "org", .type = "string", .help = "h"}),
       R"({"name":"org","type":"string","help":"h"})"},
      {"batch item", json::Marshal(BatchItem{.verb = "device set", .args = {}}),
       R"({"verb":"device set","args":{}})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // Reading keeps each argument's text, so the server hashes what was sent.
  Request r;
  // The unknown member "x" is skipped without an error, and the null under "a" stays an argument
  // of its own.
  ASSERT_TRUE(json::Unmarshal(R"({"args":{"b":[1, 2],"a":null},"dry_run":true,"x":1})", &r));
  EXPECT_TRUE(r.dry_run);
  EXPECT_TRUE(Has(r.args, "a"));
  // Sent as b then a, with a blank inside the list; the hashed text has a first and no blank.
  EXPECT_EQ(ArgsHash(r.args), protocol::BodyHash(R"({"a":null,"b":[1,2]})"));
}

// Sorting reaches into nested values: "doc" is given with b before a and written with a before b.
TEST(AdminWire, ArgsOfWritesPlainValuesInTheJSONForm) {
  Args a = ArgsOf({{"zone", "a<b"},
                   {"n", 5},
                   {"on", true},
                   {"tags", boost::json::array{"x", "y"}},
                   {"doc", boost::json::object{{"b", 1}, {"a", "&"}}}});
  EXPECT_EQ(json::Marshal(a),
            R"({"doc":{"a":"\u0026","b":1},"n":5,"on":true,"tags":["x","y"],"zone":"a\u003cb"})");
  // Converted values must also work with the readers, not just look right as text.
  EXPECT_EQ(Int(a, "n"), 5);
  EXPECT_EQ(List(a, "tags"), (std::vector<std::string>{"x", "y"}));
  // The same digits as a number and as a text are two argument sets.
  EXPECT_NE(ArgsHash(ArgsOf({{"n", 5}})), ArgsHash(ArgsOf({{"n", "5"}})));
}

// False flags and empty lists are written unless the record names them in kJsonOmitEmpty:
// "args":[] and "dry_run":false stay, while an unset bootstrap, step_up_exempt or batch goes. For
// a batch result an absent response is left out, but a present one is written even if it holds
// just ok.
TEST(AdminWire, ListingTicketAndBatchRecords) {
  struct Case {
    const char* name;
    std::string got, want;
  } cases[] = {
      {"plain verb",
       json::Marshal(VerbInfo{.noun = "me", .verb = "show", .help = "h", .role = "viewer"}),
       R"({"noun":"me","verb":"show","help":"h","args":[],"write":false,"dry_run":false,"role":"viewer"})"},
      {"exempt batchable write",
       json::Marshal(VerbInfo{.noun = "group",
                              .verb = "member add",
                              .args = {{.name = "org", .type = "string", .required = true}},
                              .write = true,
                              .role = "admin",
                              .bootstrap = true,
                              .step_up_exempt = "why",
                              .batch = true}),
       R"({"noun":"group","verb":"member add","help":"","args":[{"name":"org","type":"string","required":true,"help":""}],)"
       R"("write":true,"dry_run":false,"role":"admin","bootstrap":true,"step_up_exempt":"why","batch":true})"},
      {"item not sent", json::Marshal(BatchResult{.index = 2, .verb = "a b", .status = "not_run"}),
       R"({"index":2,"verb":"a b","status":"not_run"})"},
      {"item sent",
       json::Marshal(BatchResult{
           .index = 1, .verb = "a b", .status = "done", .response = Response{.ok = true}}),
       R"({"index":1,"verb":"a b","status":"done","response":{"ok":true}})"},
      {"single ticket", json::Marshal(StepUpTicket{.ticket = "stu_1", .verb = "a b"}),
       R"({"ticket":"stu_1","challenge":"","expires_at":"","org":"","verb":"a b","args_hash":"","sso":false,"summary":""})"},
      {"legal text", json::Marshal(LegalText{.id = "tos", .version = "1"}),
       R"({"id":"tos","title":"","version":"1","sha256":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // A batch ticket as the step-up service writes it, with a member this
  // reader doesn't know.
  StepUpTicket t;
  ASSERT_TRUE(json::Unmarshal(
      R"({"ticket":"stu_2","challenge":"Y2g","expires_at":"2026-01-02T03:04:05Z","org":"org_1",)"
      R"("verb":"batch","args_hash":"ab","sso":true,"summary":"s","new":1,)"
      R"("items":[{"verb":"a b","args_hash":"h1","summary":"one"}],"run_until":"2026-01-02T03:09:05Z"})",
      &t));
  EXPECT_EQ(t.expires_at, "2026-01-02T03:04:05Z");
  EXPECT_TRUE(t.sso);
  // Stops the test here if the count is wrong, as the next line indexes the first item.
  ASSERT_EQ(t.items.size(), 1u);
  EXPECT_EQ(t.items[0], (StepUpItem{.verb = "a b", .args_hash = "h1", .summary = "one"}));
  EXPECT_EQ(t.run_until, "2026-01-02T03:09:05Z");

  // Sign-up terms are tested in the reading direction, down to the optional url of a nested text.
  SignupTerms terms;
  ASSERT_TRUE(json::Unmarshal(
      R"({"statement":"I agree","texts":[{"id":"tos","title":"T","version":"2","sha256":"ff","url":"https://x/t"}]})",
      &terms));
  ASSERT_EQ(terms.texts.size(), 1u);
  EXPECT_EQ(terms.texts[0].url, "https://x/t");
}

}  // namespace
}  // namespace korvel::adminclient
