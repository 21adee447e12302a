/*
 * Compares BatchHash with a digest framed by hand, so a mistake in the length-prefix builder can't
 * show up on both sides and cancel out. It also pins the exact JSON text of the step-up records.
 */
#include "protocol/stepup.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/sha256.h"

namespace korvel::protocol {
namespace {

// Each field as a 4-byte big-endian length and its bytes, written out by
// hand rather than with the builder the code uses.
std::string Framed(const std::vector<std::string>& fields) {
  std::string out;
  for (const std::string& p : fields) {
    uint32_t n = static_cast<uint32_t>(p.size());
    // Highest byte first: the 13 bytes of "device revoke" give the prefix 00 00 00 0d.
    for (int shift : {24, 16, 8, 0}) out.push_back(static_cast<char>((n >> shift) & 0xff));
    out += p;
  }
  return out;
}

std::string ItemDigest(const std::string& idx, const std::string& verb, const std::string& args) {
  Digest d = Sha256(Framed({"korvel/1/stepup-item", idx, verb, args}));
  return std::string(AsText(d));
}

TEST(BatchHash, HashesCountIndexVerbAndArgsInOrder) {
  std::vector<StepUpItem> items = {
      {.verb = "device revoke", .args_hash = "a1", .summary = "revoke laptop"},
      {.verb = "role bind", .args_hash = "b2"},
  };
  std::string want =
      HexEncode(Sha256(Framed({"korvel/1/stepup-batch", "2", ItemDigest("1", "device revoke", "a1"),
                               ItemDigest("2", "role bind", "b2")})));
  EXPECT_EQ(BatchHash(items), want);
  // A SHA-256 digest has 32 bytes and each takes two hex digits.
  EXPECT_EQ(want.size(), 64u);

  // Summaries are not hashed; order, verbs and args are.
  std::vector<StepUpItem> resummed = items;
  resummed[0].summary = "something else";
  EXPECT_EQ(BatchHash(resummed), want);
  // The swap changes more than the sequence: BatchHash numbers items by position, so both item
  // digests change too.
  std::vector<StepUpItem> swapped = {items[1], items[0]};
  EXPECT_NE(BatchHash(swapped), want);
  // The length prefix keeps "device revoke"+"a1" apart from "device revokea"+"1".
  std::vector<StepUpItem> shifted = items;
  // Both pairs join to the same text, "device revokea1", so only the field lengths tell them
  // apart.
  shifted[0] = {.verb = "device revokea", .args_hash = "1"};
  EXPECT_NE(BatchHash(shifted), want);
  // Twenty items count as "20" (two digits), index 10 onward too.
  std::vector<StepUpItem> twenty;
  std::vector<std::string> fields = {"korvel/1/stepup-batch", "20"};
  for (int i = 1; i <= 20; ++i) {
    twenty.push_back({.verb = "v", .args_hash = std::to_string(i)});
    fields.push_back(ItemDigest(std::to_string(i), "v", std::to_string(i)));
  }
  EXPECT_EQ(BatchHash(twenty), HexEncode(Sha256(Framed(fields))));
}

TEST(StepUpRecords, JSONKeysAndOmissions) {
  // Marshal drops the blank inside the raw assertion, while Unmarshal below keeps the text as it
  // came.
  StepUpProof single{.ticket = "stu_1", .assertion = {R"({"id": "x"})"}};
  EXPECT_EQ(json::Marshal(single), R"({"ticket":"stu_1","assertion":{"id":"x"}})");
  // The assertion isn't in the record's omit list, so an unset one is written as null. An empty
  // sso_token or an idx of 0 leaves its key out, as the single write above shows.
  StepUpProof item{.ticket = "stu_1", .sso_token = "tok", .idx = 2};
  EXPECT_EQ(json::Marshal(item),
            R"({"ticket":"stu_1","assertion":null,"sso_token":"tok","idx":2})");

  StepUpProof got;
  ASSERT_TRUE(json::Unmarshal(R"({"ticket":"stu_2","assertion": {"a" : 1},"idx":1})", &got));
  EXPECT_EQ(got.ticket, "stu_2");
  EXPECT_EQ(got.assertion.text, R"({"a" : 1})");  // verbatim
  EXPECT_EQ(got.idx, 1);

  EXPECT_EQ(json::Marshal(StepUpItem{.verb = "device revoke", .args_hash = "h"}),
            R"({"verb":"device revoke","args_hash":"h"})");
  EXPECT_EQ(json::Marshal(StepUpItem{.verb = "v", .args_hash = "h", .summary = "s"}),
            R"({"verb":"v","args_hash":"h","summary":"s"})");
}

}  // namespace
}  // namespace korvel::protocol
