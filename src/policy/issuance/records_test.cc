/*
 * Pins the text and identity of refusals and how policy rows are read, including rows that must be
 * skipped.
 */
#include "policy/issuance/records.h"

#include <gtest/gtest.h>

namespace korvel::policy::issuance {
namespace {

using std::chrono::hours;

TEST(Refusal, TextAndIdentity) {
  Error err = Refuse("dormant", "no live cert");
  EXPECT_EQ(err.text(), "issuance refused: dormant: no live cert");
  EXPECT_TRUE(Is(err, kErrIssuanceRefused));
  EXPECT_EQ(kErrIssuanceRefused.text(), "issuance: refused");
  // A prefix added by a caller must not hide the Refusal, since callers read the code through such
  // wrapping.
  const Refusal* r = As<Refusal>(Error::Prefix("IssueCert", err));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Code, "dormant");
  EXPECT_EQ(r->Detail, "no live cert");
  // Identity isn't text: a new error with the same words isn't the sentinel.
  EXPECT_FALSE(Is(NewError("issuance: refused"), kErrIssuanceRefused));
}

TEST(PolicyFromRows, ReadsLifetimesAndTechMintable) {
  EXPECT_EQ(PolicyFromRows({}).TechMintable, std::vector<std::string>{"users"});
  EXPECT_TRUE(PolicyFromRows({}).Lifetimes.empty());

  Policy p = PolicyFromRows({
      {"external_lifetime", R"("9000h")"},
      {"edge_lifetime", R"("48h")"},
      {"mobile_lifetime", "72"},             // not a string: skipped
      {"endpoint_lifetime", R"("3 days")"},  // not a duration: skipped
      {"tech_mintable", R"(["users","printers"])"},
      {"other", R"("1h")"},
  });
  // "other" holds a valid duration but is ignored, as its key lacks the "_lifetime" suffix.
  EXPECT_EQ(p.Lifetimes,
            (std::map<std::string, Duration>{{"external", hours(9000)}, {"edge", hours(48)}}));
  EXPECT_EQ(p.TechMintable, (std::vector<std::string>{"users", "printers"}));

  // The number spoils the whole list, so "a" isn't kept either.
  EXPECT_EQ(PolicyFromRows({{"tech_mintable", R"(["a",1])"}}).TechMintable,
            std::vector<std::string>{"users"});
  // An empty list is a valid value and replaces the default, leaving no tech-mintable group.
  EXPECT_EQ(PolicyFromRows({{"tech_mintable", "[]"}}).TechMintable, std::vector<std::string>{});
  EXPECT_EQ(PolicyFromRows({{"tech_mintable", "not json"}}).TechMintable,
            std::vector<std::string>{"users"});
}

}  // namespace
}  // namespace korvel::policy::issuance
