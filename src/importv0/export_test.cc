/*
 * Runs Read against directories that ExportGen writes to disk, then tests the small helpers on
 * literal input. Each export test starts from one sound export and changes it either through the
 * generator before Write or by hand on the written files. The faulty ones compare the error text,
 * since that text shows which check of Read stopped it. The fixture gives every test its own
 * random directory and removes it afterwards; the plain TEST cases need none.
 */
#include "importv0/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "base/file.h"
#include "base/random.h"
#include "importv0/testing/export_gen.h"
#include "protocol/strict_json.h"

namespace korvel::importv0 {
namespace export_test {

using testing::ExportGen;

// Turns success and failure alike into text, so one EXPECT_EQ shows the actual message when a call
// fails.
std::string Err(const Status& st) { return st ? "ok" : st.error().text(); }
template <class T>
std::string Err(const Result<T>& r) {
  return r ? "ok" : r.error().text();
}

class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("korvel-v0-" + HexEncode(RandomBytes(6)));
    std::filesystem::create_directories(root_);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::string Dir(std::string_view n) { return (root_ / n).string(); }

  ExportGen Gen() {
    ExportGen g("acme", "10.8.0.0/16");
    g.AddDevice("10.8.0.5");
    return g;
  }
  std::filesystem::path root_;
};

TEST_F(ExportTest, ReadsASoundExport) {
  ExportGen g = Gen();
  g.served["config/10.8.0.5.yml"] = "pki: {}\n";
  g.names = {R"({"row":{"RowKey":"laptop","overlay_ip":"10.8.0.5"}})"};
  ASSERT_EQ(Err(g.Write(Dir("a"))), "ok");
  auto e = Read(Dir("a"));
  ASSERT_TRUE(e) << Err(e);
  EXPECT_EQ(e->ManifestS.size(), 64u);
  EXPECT_EQ(e->Org.slug, "acme");
  ASSERT_EQ(e->Devices.size(), 1u);
  EXPECT_EQ(str(e->Devices[0].row, "RowKey"), "10.8.0.5");
  EXPECT_FALSE(e->Devices[0].staged_cert.empty());
  // A number stays as written.
  EXPECT_EQ(str(e->Org.row, "tier"), "1e3");
  EXPECT_EQ(e->Served.at("config/10.8.0.5.yml"), "pki: {}\n");
  EXPECT_EQ(e->CAKey.size(), g.SealedKey().size());
  EXPECT_EQ(e->CAPEM, g.ca.MarshalPEM());
}

// Each fault once, in the order the steps meet them.
TEST_F(ExportTest, StepOrderDecidesTheMessage) {
  // change edits the generator before Write, after edits the written directory; either may be
  // empty. An empty want marks a case whose message holds a hash, a path or a parser's own words
  // and is checked in a branch of the loop.
  struct Case {
    std::string name;
    std::function<void(ExportGen&)> change;
    std::function<void(const std::string&)> after;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"format",
       [](ExportGen& g) {
         g.format = "korvel-v0-export/2";
         // A second fault, one the required-name check would refuse: the format message shows that
         // the format is tested first.
         g.unlisted = {"ca.crt"};
       },
       nullptr, "importv0: export: format \"korvel-v0-export/2\", want \"korvel-v0-export/1\""},
      {"backup", [](ExportGen& g) { g.backup_tag = "pre-korvel-other"; }, nullptr,
       "importv0: export: backup tag \"pre-korvel-other\" isn't pre-korvel-acme: the export must "
       "follow the mandatory backup"},
      // Named although the file lies in the tree.
      {"required", [](ExportGen& g) { g.unlisted = {"ca.key.hpke"}; }, nullptr,
       "importv0: export: ca.key.hpke isn't in the manifest (missing evidence = fail)"},
      {"upper hash", [](ExportGen& g) { g.upper_hash = {"org.json"}; }, nullptr, ""},
      {"stray",
       [](ExportGen& g) {
         g.stray = {{"zz-notes.txt", "x"}, {"a-notes.txt", "y"}};
       },
       nullptr, "importv0: export: files not in the manifest: [a-notes.txt zz-notes.txt]"},
      {"inner link", nullptr,
       [](const std::string& d) {
         // The link is unlisted as well, but the walk refuses it before the leftover check could
         // name it as a stray.
         ASSERT_EQ(symlink("/etc/hostname", (d + "/served/link").c_str()), 0);
       },
       ""},
      {"duplicate", [](ExportGen& g) { g.fleet = R"({"a":{"b":1,"b":2}})"; }, nullptr,
       "importv0: export: org.json: duplicate key \"b\""},
      {"trailing",
       [](ExportGen& g) {
         g.blocklist = {};
         // The extra brace closes the object around profiles early, so the rest of the file counts
         // as trailing data.
         g.profiles = "{}}";
       },
       nullptr, "importv0: export: catalogs.json: trailing data"},
      {"bad line",
       [](ExportGen& g) {
         g.devices.push_back("");
         // A row without staged_cert is accepted: the error comes from the line after it.
         g.devices.push_back(R"({"row":{"RowKey":"10.8.0.9"}})");
         g.devices.push_back("{oops");
       },
       nullptr, ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    ExportGen g = Gen();
    // Puts a served folder in the directory, which the inner link case writes into.
    g.served["keep.txt"] = "k";
    if (c.change) c.change(g);
    // A directory per case: files left by an earlier one would count as unlisted.
    const std::string d = Dir("c" + std::to_string(i));
    ASSERT_EQ(Err(g.Write(d)), "ok");
    if (c.after) c.after(d);
    auto e = Read(d);
    ASSERT_FALSE(e);
    EXPECT_TRUE(Is(e.error(), kErrExport));
    if (c.name == "upper hash") {
      EXPECT_TRUE(e.error().text().starts_with("importv0: export: org.json: sha256 "))
          << e.error().text();
      EXPECT_NE(e.error().text().find("manifest says "), std::string::npos);
    } else if (c.name == "inner link") {
      EXPECT_EQ(e.error().text(), "importv0: export: " + d +
                                      "/served/link is a symlink: an export holds regular "
                                      "files only");
    } else if (c.name == "bad line") {
      // The blank line counts: the third row is line 4 of the file (the
      // first device's line is line 1).
      EXPECT_TRUE(e.error().text().starts_with("importv0: export: devices.jsonl: line 4: "))
          << e.error().text();
    } else {
      EXPECT_EQ(e.error().text(), c.want);
    }
  }
}

TEST_F(ExportTest, TheTopDirectoryMayNotBeALink) {
  ExportGen g = Gen();
  // The target is sound, so only the link can be the reason for the refusal.
  ASSERT_EQ(Err(g.Write(Dir("real"))), "ok");
  ASSERT_EQ(symlink(Dir("real").c_str(), Dir("via").c_str()), 0);
  auto e = Read(Dir("via"));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "importv0: export: " + Dir("via") +
                                  " is a symlink: an export holds regular files only");
}

TEST_F(ExportTest, ListedLinkIsRefusedByName) {
  ExportGen g = Gen();
  g.served["x.txt"] = "x";
  ASSERT_EQ(Err(g.Write(Dir("l"))), "ok");
  // Listed with the hash of its target's bytes, still refused.
  std::filesystem::remove(Dir("l") + "/served/x.txt");
  ASSERT_TRUE(WriteFileDurable(Dir("l") + "/target", "x"));
  ASSERT_EQ(symlink((Dir("l") + "/target").c_str(), (Dir("l") + "/served/x.txt").c_str()), 0);
  auto e = Read(Dir("l"));
  ASSERT_FALSE(e);
  // The walk meets the link first.
  EXPECT_NE(e.error().text().find("is a symlink: an export holds regular files only"),
            std::string::npos)
      << e.error().text();
}

TEST(SafeName, Table) {
  for (std::string_view bad :
       {"", "a/../b", "./a", "/etc/passwd", "c:/x", "a\\b", "..", "../a", "a//b", "a/", "a/./b"})
    EXPECT_FALSE(safeName(bad)) << bad;
  for (std::string_view good : {"served/config/10.8.0.5.yml", "org.json", "a..b/c"})
    EXPECT_TRUE(safeName(good)) << good;
}

TEST(StrictJSONRead, Cases) {
  Row r;
  EXPECT_EQ(Err(protocol::StrictJSON("", &r)), "EOF");
  // Keys may repeat across objects; only a repeat within one object is refused, even one inside a
  // list, as below.
  EXPECT_EQ(Err(protocol::StrictJSON(R"({"a":{"x":1},"b":{"x":2}})", &r)), "ok");
  EXPECT_EQ(Err(protocol::StrictJSON(R"({"a":1} {"b":2})", &r)), "trailing data");
  // Blank space after the value isn't trailing data; a second value is.
  EXPECT_EQ(Err(protocol::StrictJSON("{\"a\":1}\n\n  ", &r)), "ok");
  EXPECT_EQ(Err(protocol::StrictJSON(R"({"a":[{"k":1,"k":2}]})", &r)), "duplicate key \"k\"");
  std::vector<std::string> l;
  EXPECT_EQ(Err(protocol::StrictJSON(R"(["a","b"])", &l)), "ok");
}

TEST(ReadLines, BlankLinesAndTheLineLimit) {
  std::vector<Row> rows;
  EXPECT_EQ(Err(readLines("", &rows)), "ok");
  // Lines of nothing, of a blank with a carriage return, and of nothing again: none yields a
  // record.
  EXPECT_EQ(Err(readLines("\n \r\n\n", &rows)), "ok");
  EXPECT_TRUE(rows.empty());
  EXPECT_EQ(Err(readLines("{\"a\":1}\r\n\n{\"b\":2.50}\n", &rows)), "ok");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(str(rows[1], "b"), "2.50");
  // 16 MiB passes, one byte more does not.
  std::string big = "{\"a\":\"" + std::string(16 * 1024 * 1024 - 8, 'x') + "\"}";
  // The wrapping {"a":" and "} take 6 + 2 = 8 bytes, which the fill leaves room for.
  ASSERT_EQ(big.size(), 16u * 1024 * 1024);
  rows.clear();
  EXPECT_EQ(Err(readLines(big, &rows)), "ok");
  // Position 6 is the first byte of the string's value, so the text stays valid JSON and only its
  // length can fail.
  big.insert(6, "x");
  EXPECT_NE(Err(readLines(big, &rows)), "ok");
}

TEST(Members, StrListInts) {
  Row r;
  ASSERT_EQ(Err(protocol::StrictJSON(
                R"({"n":null,"s":"x","f":1.5e3,"b":true,"l":["a",2],"t":"[\"p\",\"q\"]"})", &r)),
            "ok");
  EXPECT_EQ(str(r, "missing"), "");
  EXPECT_EQ(str(r, "n"), "");
  EXPECT_EQ(str(r, "s"), "x");
  EXPECT_EQ(str(r, "f"), "1.5e3");
  EXPECT_EQ(str(r, "b"), "true");
  EXPECT_EQ(list(r, "l"), (std::vector<std::string>{"a", "2"}));
  EXPECT_EQ(list(r, "t"), (std::vector<std::string>{"p", "q"}));
  // A plain string that holds no list gives nothing, not a list of one.
  EXPECT_TRUE(list(r, "s").empty());
  EXPECT_EQ(ints({"80", "x", "443", "1.5"}), (std::vector<int64_t>{80, 443}));
}

}  // namespace export_test
}  // namespace korvel::importv0
