#include "core/edge/sitenode.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/json.h"
#include "base/test_ids.h"
#include "core/core.h"
#include "core/edge/test_edge_fixture.h"
#include "core/ports/sitenode_release.h"
#include "core/service/errors.h"

namespace korvel::core {
namespace {

using testing::Err;

const std::string kGw = "sha256:" + std::string(64, 'a');
const std::string kNat = "sha256:" + std::string(64, 'b');
const std::string kUnverified =
    "refused by policy: site-node images are refused until this control verifies its "
    "korvel-site-node listing: no release-verified site-node listing for this control: fetch "
    "failed (site-node.release-unverified)";
const std::string kNoCheck =
    "refused by policy: site-node images are refused: this control has no site-node release "
    "check configured (site-node.release-unverified)";

SiteNodeListing OneListing() {
  return {.Version = "1.2.0",
          .Counter = 7,
          .Role = "release",
          .Gateway = kGw,
          .Nat64 = kNat,
          .Files = {{"helper", {}}}};
}

// How the gate answers: a listing, a failure, or no gate at all.
enum class Gate { kListing, kFailing, kNone };
struct TestGate : ports::SiteNodeRelease {
  bool failing = false;
  std::optional<Result<std::shared_ptr<const SiteNodeListing>>> Listing() const override {
    if (failing)
      return Fail(NewError("no release-verified site-node listing for this control: fetch failed"));
    return std::make_shared<const SiteNodeListing>(OneListing());
  }
};
void SetGate(Core& c, Gate g, bool required = false) {
  c.SiteNodeRequired = required;
  c.SiteNodeRelease = ports::NoSiteNodeRelease();
  if (g == Gate::kNone) return;
  auto gate = std::make_shared<TestGate>();
  gate->failing = g == Gate::kFailing;
  c.SiteNodeRelease = gate;
}

TEST(SiteNodeImages, AgainstTheListing) {
  Core c;
  struct Case {
    Gate gate;
    bool required;
    std::string image, nat64, want;  // want: "ok", "ok none" or the refusal
  } cases[] = {
      {Gate::kNone, false, "anything", "", "ok none"},
      {Gate::kNone, true, "r@" + kGw, "", kNoCheck},
      {Gate::kFailing, false, "r@" + kGw, "", kUnverified},
      {Gate::kListing, false, "quay.io/any/name@" + kGw, "other@" + kNat, "ok"},
      {Gate::kListing, false, kGw, "",
       "refused by policy: --image " + kGw +
           " is not the gateway image korvel-site-node 1.2.0 lists (" + kGw + ")"},
      {Gate::kListing, false, "r@" + kGw, "n@" + kGw,
       "refused by policy: --nat64_image n@" + kGw +
           " is not the NAT64 image korvel-site-node 1.2.0 lists (" + kNat + ")"},
  };
  for (const Case& k : cases) {
    SetGate(c, k.gate, k.required);
    Result<std::optional<SiteNodeListing>> got = checkSiteNodeImages(c, k.image, k.nat64);
    std::string text = !got ? got.error().text() : *got ? "ok" : "ok none";
    EXPECT_EQ(text, k.want) << k.image;
    if (!got) {
      EXPECT_TRUE(Is(got.error(), kErrRefused));
    }
  }
}

TEST(SiteNodePin, OnlyTheGatewayImage) {
  Core c;
  struct Case {
    Gate gate;
    bool required;
    std::string pin, want;
  } cases[] = {
      {Gate::kNone, false, kNat, "ok"},
      {Gate::kNone, true, kGw, kNoCheck},
      {Gate::kFailing, false, kGw, kUnverified},
      {Gate::kListing, false, kGw, "ok"},
      {Gate::kListing, false, kNat,
       "refused by policy: site_node_image " + kNat +
           " is korvel-site-node 1.2.0's NAT64 image: the pin is the gateway image (" + kGw + ")"},
      {Gate::kListing, false, "sha256:" + std::string(64, 'c'),
       "refused by policy: site_node_image sha256:" + std::string(64, 'c') +
           " is not the gateway image korvel-site-node 1.2.0 lists (" + kGw + ")"},
  };
  for (const Case& k : cases) {
    SetGate(c, k.gate, k.required);
    EXPECT_EQ(Err(checkSiteNodePin(c, k.pin)), k.want) << k.pin;
  }
}

class SiteNodeShowTest : public testing::EdgeFixture {
 protected:
  std::string Show(std::string_view org) {
    Result<SiteNodeShow> s = ShowSiteNode(core, ctx, ParsedOrg(org));
    EXPECT_TRUE(s) << Err(s);
    return s ? json::Marshal(*s) : "";
  }
  void Pin(std::string_view org, std::string_view json_value) {
    Sql(
        fmt::format("INSERT INTO org_settings (org_id, key, value) VALUES ('{}', "
                    "'site_node_image', '{}')",
                    org, json_value));
  }
};

TEST_F(SiteNodeShowTest, AnswersEvenUnverified) {
  OrgID none = SeedOrg(), listed = SeedOrg(), other = SeedOrg();
  Pin(listed, "\"" + kGw + "\"");
  Pin(other, "\"" + kNat + "\"");
  SetGate(core, Gate::kNone, true);
  EXPECT_EQ(Show(none),
            R"x({"verified":false,"why":"this control has no site-node release check configured )x"
            R"x((no release store or root)","org_image_listed":false})x");
  SetGate(core, Gate::kFailing);
  EXPECT_EQ(Show(listed), fmt::format(R"({{"verified":false,"why":"no release-verified )"
                                      R"(site-node listing for this control: fetch failed",)"
                                      R"("org_image":"{}","org_image_listed":false}})",
                                      kGw));
  SetGate(core, Gate::kListing);
  std::string want_listing = json::Marshal(OneListing());
  EXPECT_EQ(Show(listed), fmt::format(R"({{"verified":true,"listing":{},"org_image":"{}",)"
                                      R"("org_image_listed":true}})",
                                      want_listing, kGw));
  EXPECT_EQ(Show(none), fmt::format(R"({{"verified":true,"listing":{},"org_image_listed":false}})",
                                    want_listing));
  EXPECT_NE(Show(other).find(R"("org_image_listed":false)"), std::string::npos);
  EXPECT_NE(want_listing.find(R"("files":{"helper")"), std::string::npos)
      << "the show carries the files: " << want_listing;
}

}  // namespace
}  // namespace korvel::core
