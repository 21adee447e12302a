/*
 * Checks how port values are decoded, normalised, validated and expanded from named profiles. The
 * table test runs NormNum and ValidProfilePort on the same raw input, so validation must do its
 * own normalising. The last test goes through the JSON codec and shows that decoding alone leaves
 * 443.0 a double.
 */
#include "render/dadaze/ports.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/json_impl.h"

namespace korvel::render::dadaze {
namespace {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

TEST(Ports, NormaliseAndValidate) {
  struct Case {
    // The expected type counts as well as the number: variants holding different alternatives are
    // unequal, so a norm of 443 demands an int64_t and would not match 443.0.
    PortValue in;
    PortValue norm;
    bool valid;
  };
  const Case cases[] = {
      {443, 443, true},
      {443.0, 443, true},
      {NumberText{"443"}, 443, true},
      {"443", "443", false},  // a single port must be a number
      {NumberText{"80.0"}, NumberText{"80.0"}, false},
      {NumberText{"1e3"}, NumberText{"1e3"}, false},
      {22.5, 22.5, false},
      {65535, 65535, true},
      {0, 0, false},
      {65536, 65536, false},
      {-1, -1, false},
      {"80-81", "80-81", true},
      {"1-65535", "1-65535", true},
      {"80-80", "80-80", false},
      {"81-80", "81-80", false},
      {"080-81", "080-81", false},
      {"+80-81", "+80-81", false},
      {"80-81-82", "80-81-82", false},
      {" 80-81", " 80-81", false},
      {"80-65536", "80-65536", false},
      {"any", "any", false},
      {PortValue(), PortValue(), false},
      {9.3e18, 9.3e18, false},  // whole but past int64
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormNum(c.in), c.norm);
    EXPECT_EQ(ValidProfilePort(c.in), c.valid);
  }
}

TEST(Ports, ExpandProfiles) {
  // In "junk" only the range survives: "443" is a text, 0 is out of range and the default
  // PortValue is no port.
  const PortCatalog catalog{
      {"web", {{80, 443}}}, {"ssh", {{22, 443.0}}}, {"junk", {{"443", 0, "443-444", PortValue()}}}};
  // The 443.0 of "ssh" folds into the 443 already taken from "web", and the second "web" adds
  // nothing.
  EXPECT_EQ(ExpandProfiles({"web", "ssh", "web"}, catalog), (std::vector<PortValue>{80, 443, 22}));
  EXPECT_EQ(ExpandProfiles({"junk", "missing"}, catalog), (std::vector<PortValue>{"443-444"}));
  EXPECT_TRUE(ExpandProfiles({}, catalog).empty());
}

// Port values as JSON decodes them into a catalog entry.
struct Entry {
  std::vector<PortValue> ports;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (ports))

TEST(Ports, FromJSON) {
  Entry e;
  ASSERT_TRUE(json::Unmarshal(R"({"ports":[443,443.0,"80-81",true,null,1.5]})", &e));
  EXPECT_EQ(e.ports, (std::vector<PortValue>{443, 443.0, "80-81", PortValue(), PortValue(), 1.5}));
}

}  // namespace
}  // namespace korvel::render::dadaze
