/*
 * Loads PCR map files through LoadPCRMap and checks the parsed result or the exact error text. One
 * test writes each case's JSON over the same map.json in a fresh temporary directory, loads it,
 * and compares either the error or the image, bank and values. After the table come a document cut
 * off in the middle and a path that does not exist.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "signer/tpm/kek.h"
#include "signer/tpm/testing/pcr.h"

namespace korvel::signer {
namespace {

// Two different well-formed values of 64 hex digits, so that a value filed under the wrong PCR is
// noticed.
const std::string kA(64, 'a');
const std::string kB = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(PCRMapTest, Loading) {
  std::string dir = testing::MakeTempDir("korvel-pcrmap");
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/map.json";
  const std::string needs =
      "pcr map " + path + ": needs an image label, the sha256 bank, PCRs and a value per PCR";
  auto pcr_needs = [&](const char* i) {
    return "pcr map " + path + ": PCR " + i + " needs a 64-hex sha256 value";
  };
  std::string upper_b = kB;
  for (char& c : upper_b) c = static_cast<char>(std::toupper(c));
  // An empty error marks a case that must load. Those cases share the image img-1 and use PCRs 7
  // and 10 alone, which the checks in the loop rely on. Among the failing ones, a missing value
  // gives the general message, while values under 7 and 8 for PCRs 7 and 10 agree in number and
  // give the message naming PCR 10.
  struct Case {
    std::string name, json, error;
  } cases[] = {
      {"plain",
       R"({"image":"img-1","bank":"sha256","pcrs":[7,10],"values":{"7":")" + kA + R"(","10":")" +
           kB + R"("},"recorded":"x","secure_boot":true,"vtpm":false,"evidence":"e","other":1})",
       ""},
      {"upper-case hex is lowered",
       R"({"image":"img-1","bank":"sha256","pcrs":[10],"values":{"10":")" + upper_b + R"("}})", ""},
      {"member names in any case",
       R"({"Image":"img-1","BANK":"sha256","PCRs":[10],"Values":{"10":")" + kB + R"("}})", ""},
      {"no image", R"({"bank":"sha256","pcrs":[10],"values":{"10":")" + kB + R"("}})", needs},
      {"another bank", R"({"image":"i","bank":"sha1","pcrs":[10],"values":{"10":")" + kB + R"("}})",
       needs},
      {"no pcrs", R"({"image":"i","bank":"sha256","pcrs":[],"values":{}})", needs},
      {"one value fewer",
       R"({"image":"i","bank":"sha256","pcrs":[7,10],"values":{"10":")" + kB + R"("}})", needs},
      {"63 hex digits",
       R"({"image":"i","bank":"sha256","pcrs":[7,10],"values":{"7":")" + kA + R"(","10":")" +
           kB.substr(1) + R"("}})",
       pcr_needs("10")},
      {"not hex",
       R"({"image":"i","bank":"sha256","pcrs":[7],"values":{"7":")" + std::string(64, 'g') +
           R"("}})",
       pcr_needs("7")},
      {"a value under another index",
       R"({"image":"i","bank":"sha256","pcrs":[7,10],"values":{"7":")" + kA + R"(","8":")" + kB +
           R"("}})",
       pcr_needs("10")},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(WriteFileDurable(path, c.json)) << c.name;
    auto m = LoadPCRMap(path);
    if (!c.error.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().text(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().text();
    EXPECT_EQ(m->image, "img-1") << c.name;
    EXPECT_EQ(m->bank, "sha256") << c.name;
    for (uint32_t p : m->pcrs) {
      // at() throws when a listed PCR has no value, so a dropped entry cannot pass unseen.
      std::string v = m->values.at(std::to_string(p));
      EXPECT_EQ(v, p == 7 ? kA : kB) << c.name;
    }
  }

  // Read and decode errors come back unchanged.
  ASSERT_TRUE(WriteFileDurable(path, "{\"image\":"));
  auto bad = LoadPCRMap(path);
  ASSERT_FALSE(bad);
  // The expected text comes from the parser itself, so the check holds whatever its wording, and a
  // path prefix added by LoadPCRMap would fail it.
  EXPECT_EQ(bad.error().text(), json::Parse("{\"image\":").error().text());
  auto missing = LoadPCRMap(dir + "/absent.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error())) << missing.error().text();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::signer
