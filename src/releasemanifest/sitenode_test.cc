/*
 * Checks which site-node manifests are accepted, and with what exact error text the others are
 * refused. The form cases bend one valid JSON object, parse it into a Manifest and hand it to
 * SiteNodeOf. A second test sends signed bytes through Verify, and the marks test gives
 * CheckSiteNodeMarks a manifest with a history of earlier counters and digests. Error texts are
 * compared whole, so rewording a message in the code under test means changing it here too.
 */
#include "releasemanifest/sitenode.h"

#include <gtest/gtest.h>

#include <functional>

#include "releasemanifest/test_sitenode.h"

namespace korvel::releasemanifest {
namespace {

using testing::Digest;
using testing::SiteNodeJson;

// EXPECT_TRUE records a failed parse but doesn't stop the test, so the caller then goes on with
// whatever m holds.
Manifest Parse(const boost::json::object& o) {
  Manifest m;
  EXPECT_TRUE(json::Unmarshal(boost::json::serialize(o), &m));
  return m;
}

TEST(SiteNodeForm, Table) {
  using Bend = std::function<void(boost::json::object&)>;
  // Gives back a setter bound to one entry of "files". Its operator[] adds a member that isn't
  // there yet, which is how the "url" and "extra" cases put a new field into an entry.
  auto file = [](const char* key) {
    return [key](boost::json::object& o, const char* field, boost::json::value v) {
      o["files"].as_object()[key].as_object()[field] = v;
    };
  };
  struct Case {
    std::string name;
    Bend bend;
    std::string want;  // empty: accepted
  };
  const std::string p = "releasemanifest: manifest malformed: site-node: ";
  std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"same digests", [](auto& o) { o["images"].as_object()["korvel-nat64"] = Digest('a'); },
       p + "the gateway and NAT64 images are the same digest"},
      {"third image", [](auto& o) { o["images"].as_object()["x"] = Digest('c'); },
       p + "images must be exactly \"korvel-gateway\" and \"korvel-nat64\", each sha256:<64 hex>"},
      {"helper lower case", [&](auto& o) { file("helper")(o, "name", "new-korvelsitenode.ps1"); },
       p + "files[\"helper\"] is named \"new-korvelsitenode.ps1\""},
      {"readme too big", [&](auto& o) { file("readme")(o, "size", 1048577); },
       p + "files[\"readme\"]: size 1048577 is outside 1..1048576"},
      {"store file with url", [&](auto& o) { file("readme")(o, "url", "https://x/README.md"); },
       p + "files[\"readme\"] is a release-store file and carries no url"},
      {"url port 443",
       [&](auto& o) {
         // 443 is the default https port, so this URL reaches the same place as one without it. It
         // is refused all the same, because the form wants no port written at all.
         file("fcos-base-zip")(o, "url", "https://builds.coreos.fedoraproject.org:443/fcos.zip");
       },
       p + "files[\"fcos-base-zip\"]: url "
           "\"https://builds.coreos.fedoraproject.org:443/fcos.zip\": want "
           "https://builds.coreos.fedoraproject.org/... with no port, user, query or fragment"},
      {"url query",
       [&](auto& o) { file("kvpctl-zip")(o, "url", "https://github.com/kvpctl.zip?x=1"); },
       p + "files[\"kvpctl-zip\"]: url \"https://github.com/kvpctl.zip?x=1\": want "
           "https://github.com/... with no "
           "port, user, query or fragment"},
      {"url other name",
       [&](auto& o) { file("kvpctl-zip")(o, "url", "https://github.com/other.zip"); },
       p + "files[\"kvpctl-zip\"]: url \"https://github.com/other.zip\" does not end in the file's "
           "name "
           "\"kvpctl.zip\" (a .zip)"},
      {"unknown file key", [&](auto& o) { file("helper")(o, "extra", 1); },
       p + "files[\"helper\"]: json: unknown field \"extra\""},
      {"upper VHDX",
       [](auto& o) { o["host"].as_object()["fcos_base"].as_object()["file"] = "FCOS.VHDX"; }, ""},
      {"host from",
       [](auto& o) { o["host"].as_object()["fcos_base"].as_object()["from"] = "kvpctl-zip"; },
       p + "host[\"fcos_base\"].from is \"kvpctl-zip\", want \"fcos-base-zip\""},
  };
  // Each case bends a fresh object, so no change carries over to the next case.
  for (const Case& c : cases) {
    boost::json::object o = SiteNodeJson();
    c.bend(o);
    Result<SiteNode> got = SiteNodeOf(Parse(o));
    // Success is turned into the empty string, so one comparison covers both outcomes and a case
    // that passes by mistake shows up as "" against its wanted text.
    EXPECT_EQ(got ? std::string() : got.error().text(), c.want) << c.name;
  }
  // A second JSON value after a file entry is refused by the strict reader.
  FileEntry e;
  // The first object is complete by itself; the "{}" after it is what causes the error.
  EXPECT_EQ(strictJSON(R"({"name":"a"} {})", &e).error().text(), "trailing data");
}

TEST(SiteNodeForm, TopLevelKeyRefusedEvenWhenSigned) {
  testing::Store store;
  boost::json::object o = SiteNodeJson();
  o["notes"] = "x";
  // The signature is made after the extra key went in, so it matches these bytes and the refusal
  // comes from the form.
  std::string body = boost::json::serialize(o);
  Result<VerifyResult> r =
      Verify(body, testing::SigHex(store.release, body), "", &store.trust, kKindSiteNode, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "releasemanifest: manifest malformed: site-node: unknown top-level key \"notes\"");
  // Taking the key out changes the bytes, so the body is serialized and signed anew. Passing now
  // shows that "notes" was the sole cause of the refusal.
  o.erase("notes");
  body = boost::json::serialize(o);
  EXPECT_TRUE(
      Verify(body, testing::SigHex(store.release, body), "", &store.trust, kKindSiteNode, false));
}

TEST(SiteNodeMarks, Table) {
  Manifest m = Parse(SiteNodeJson("1.2.5", 5, 'a', 'b'));
  std::vector<SiteNodeMark> same = {{5, "1.2.5", Digest('a'), Digest('b')}};
  // Counter 5 is already in the history, but with the same version and both digests, so seeing the
  // manifest again is accepted. The value is false here and true for the rollback below.
  EXPECT_EQ(*CheckSiteNodeMarks(m, same), false);
  EXPECT_EQ(*CheckSiteNodeMarks(m, same), false);
  Manifest seven = Parse(SiteNodeJson("1.2.7", 7));
  // These digests aren't hex, yet the expected error is about the counter: 7 is below 9.
  EXPECT_EQ(CheckSiteNodeMarks(seven, {{9, "1.2.9", Digest('x'), Digest('y')}}).error().text(),
            "releasemanifest: manifest below the counter floor, or reuses a counter: counter 7 is "
            "below the last "
            "listing's 9");
  // Gateway digest 'a' at counter 3 gave way to 'f' at counter 4, so m, which brings 'a' back at
  // counter 5, is refused. NAT64 stays at 'b' throughout and isn't reported.
  std::vector<SiteNodeMark> history = {{3, "1.2.3", Digest('a'), Digest('b')},
                                       {4, "1.2.4", Digest('f'), Digest('b')}};
  EXPECT_EQ(CheckSiteNodeMarks(m, history).error().text(),
            "releasemanifest: digest was superseded and the manifest is not a rollback_of: "
            "korvel-gateway " +
                Digest('a') + " was superseded at counter 4");
  // The same manifest and history as before; naming 1.2.4 in rollback_of turns the refusal into an
  // accepted rollback.
  boost::json::object rb = SiteNodeJson("1.2.5", 5, 'a', 'b');
  rb["rollback_of"] = "1.2.4";
  EXPECT_EQ(*CheckSiteNodeMarks(Parse(rb), history), true);
  // Counter and version match the recorded mark but the NAT64 digest is 'b' against 'c', so this
  // counts as reusing counter 5.
  EXPECT_EQ(CheckSiteNodeMarks(m, {{5, "1.2.5", Digest('a'), Digest('c')}}).error().text(),
            "releasemanifest: manifest below the counter floor, or reuses a counter: counter 5 is "
            "already "
            "recorded for 1.2.5 (" +
                Digest('a') + ", " + Digest('c') + ")");
}

}  // namespace
}  // namespace korvel::releasemanifest
