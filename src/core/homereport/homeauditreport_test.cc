/*
 * Checks how error texts and pair reasons fold into the fixed classes, how Summary turns a report
 * into counts and class maps, and how a report itself is written as JSON. The class tests are
 * tables of input and expected class. The Summary tests compare whole JSON strings, so a changed
 * key, wording or order fails them. Their expected reasons are class texts too, so rewording a
 * class means changing the tables and the JSON together.
 */
#include "core/homereport/homeauditreport.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace korvel::core {
namespace {

// The inputs bury a phrase in longer text or vary its case: "EOF" and "bad Signature" match only
// because the text is lower-cased first. The empty text shows that a text matching no row still
// gets a class.
TEST(AuditErrClassTest, FirstMatchingRowOnLowerCase) {
  struct {
    std::string_view err, cls;
  } cases[] = {
      {"no check of the home available here", "no check of the home available here"},
      {"read tcp 10.0.0.1:443: EOF", "the home org couldn't be reached"},
      {"fedtrust: home org_b isn't registered with an allocation",
       "the home org isn't registered (with an allocation)"},
      {"controller answer: timeout", "the home org has no registered controller"},
      {"dial tcp: connection refused", "the home org couldn't be reached"},
      {"the trust doc isn't anchored", "the home org's trust doc doesn't check out"},
      {"bad Signature", "the home's answer didn't verify"},
      {"", "another error (in the control log)"},
      {"dialling", "another error (in the control log)"},  // "dial " needs its blank
  };
  for (const auto& c : cases) EXPECT_EQ(auditErrClass(c.err), c.cls) << c.err;
}

// Three treatments by prefix: a differing standing is kept whole, a "not asked yet" reason is cut
// before its ", so it answers" tail, and "no verified answer: " stays while the rest is classed as
// an error text. So "signer SignHomeApproval: EOF" becomes "the home org couldn't be reached"
// behind that prefix.
TEST(AuditReasonClassTest, ByPrefix) {
  struct {
    std::string_view reason, cls;
  } cases[] = {
      {"", ""},
      {"the standing differs: the home's rows say none, its signed answer says approved",
       "the standing differs: the home's rows say none, its signed answer says approved"},
      {"not asked yet: the home's signer has no record of answering this org about the device, so "
       "it answers only the device's own request (its first one under signed)",
       "not asked yet: the home's signer has no record of answering this org about the device"},
      {"no verified answer: signer SignHomeApproval: EOF",
       "no verified answer: the home org couldn't be reached"},
      {"something else", "another error (in the control log)"},
  };
  for (const auto& c : cases) EXPECT_EQ(auditReasonClass(c.reason), c.cls) << c.reason;
}

constexpr std::string_view kNotAsked =
    "not asked yet: the home's signer has no record of answering this org about the device, so it "
    "answers only the device's own request (its first one under signed)";

TEST(SummaryTest, FoldsPairsBindsAndUnaskable) {
  HomeAuditReport r{.build = "0.9.41", .pairs = 4, .agree = 1};
  // The two pairs differ only in kid, so they share one class with count 2, and their equal
  // reasons are listed once. With signed_ left empty, the class says "signed not asked".
  r.not_asked = {
      {.org = "org_a",
       .home = "org_h",
       .user = "u1",
       .kid = "k1",
       .kind = "admin",
       .db = "approved",
       .reason = std::string(kNotAsked)},
      {.org = "org_a",
       .home = "org_h",
       .user = "u1",
       .kid = "k2",
       .kind = "admin",
       .db = "approved",
       .reason = std::string(kNotAsked)},
  };
  // The class key is built from kind, db and signed_, here "tech: rows pending, signed none"; org,
  // home, user and kid play no part in it.
  r.differences = {{.kind = "tech",
                    .db = "pending",
                    .signed_ = "none",
                    .reason = "no verified answer: read: unexpected EOF"}};
  // A signed-only pair that got an answer has no reason: its class says null.
  r.signed_only = {{.kind = "admin", .db = "signed only", .signed_ = "approved"}};
  // The text after the home id is classed and repeats are merged: org_x and org_y both couldn't be
  // reached, and org_z, with no reason at all, falls to the catch-all. Three entries thus give a
  // count of 3 but two reasons, in sorted order.
  r.unaskable = {"org_x: dial tcp: no such host", "org_y: dial tcp: timeout", "org_z"};
  // Each looser entry counts under the setting name before its colon, across all binds:
  // session_length appears in both and gives 2, write_window in one and gives 1.
  r.binds = {
      {.looser = {"session_length: rows 8h, signed 24h", "write_window: rows 5m, signed 15m"}},
      {.looser = {"session_length: rows 1h, signed 8h"}}};
  r.sources = {{"role", 2}};
  std::string got = json::Marshal(Summary(r));
  EXPECT_EQ(
      got,
      R"j({"agree":1,"build":"0.9.41","clean":false,"difference_classes":{"tech: rows pending, signed none":{"count":1,"reasons":["no verified answer: the home org couldn't be reached"]}},)j"
      R"j("differences":1,"looser":{"session_length":2,"write_window":1},)j"
      R"j("not_asked":2,"not_asked_classes":{"admin: rows approved, signed not asked":{"count":2,"reasons":["not asked yet: the home's signer has no record of answering this org about the device"]}},)j"
      R"j("pairs":4,"recorded":false,"signed_only":1,"signed_only_classes":{"admin: rows signed only, signed approved":{"count":1,"reasons":null}},)j"
      R"j("sources":{"role":2},"unaskable":3,"unaskable_reasons":["another error (in the control log)","the home org couldn't be reached"]})j");
}

// The lists and maps missing from the input decode as empty, and Summary still writes each of its
// keys, as 0, {} or [], so a reader needn't test for absent ones.
TEST(SummaryTest, DecodedEmptyReportKeepsEmptyLists) {
  HomeAuditReport r;
  ASSERT_TRUE(json::Unmarshal(R"({"build":"b","clean":true,"recorded":true})", &r));
  EXPECT_EQ(
      json::Marshal(Summary(r)),
      R"j({"agree":0,"build":"b","clean":true,"difference_classes":{},"differences":0,)j"
      R"j("looser":{},"not_asked":0,"not_asked_classes":{},"pairs":0,"recorded":true,)j"
      R"j("signed_only":0,"signed_only_classes":{},"sources":{},"unaskable":0,"unaskable_reasons":[]})j");
}

// Only the fields named in kJsonOmitEmpty vanish when empty: unaskable in the report, signed_ and
// reason in the pair. The other empty lists appear as [] and sources as {}. Keys follow the order
// of the describe macro, not the sorted order Summary gives.
TEST(HomeAuditReportTest, EmptyListsAreWrittenUnaskableLeftOut) {
  HomeAuditReport r{.build = "b"};
  r.differences = {
      {.org = "o", .home = "h", .user = "u", .kid = "k", .kind = "admin", .db = "none"}};
  EXPECT_EQ(
      json::Marshal(r),
      R"j({"build":"b","clean":false,"recorded":false,"pairs":0,"agree":0,)j"
      R"j("differences":[{"org":"o","home":"h","user":"u","kid":"k","kind":"admin","db":"none"}],)j"
      R"j("not_asked":[],"signed_only":[],"binds":[],"sources":{}})j");
}

}  // namespace
}  // namespace korvel::core
