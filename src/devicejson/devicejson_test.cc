/*
 * Runs a reported row through FromRow and compares the result, as JSON text or member by member,
 * with fixed values. Row() builds a fresh row on each call, so a test can change its copy without
 * affecting another test. The first test compares the whole document as text, so renaming,
 * reordering or dropping a member of Device makes it fail.
 */
#include "devicejson/devicejson.h"

#include <gtest/gtest.h>

namespace korvel::devicejson {
namespace {

// The lists, site_id, v4_addr and last_seen are left unset, which gives the first test its absent
// values.
DeviceRow Row() {
  DeviceRow r;
  r.id = "dev_01HZX";
  r.name = "laptop";
  r.hostname = "LAPTOP-7";
  r.kind = "endpoint";
  r.status = "active";
  r.zone = "user";
  // The offset makes the conversion visible: 10:00:00.5 at +02:00 is expected back as 08:00:00.5Z.
  r.status_at = *ParseRFC3339("2026-03-01T10:00:00.5+02:00");
  r.v6_addr = "fd14:4fb8:10::7";
  // FromRow has no member for "pki", so the expected JSON must not show it.
  r.agent.text =
      R"({"version":"1.4.0","os":"windows","arch":"amd64","dadaze":"2.1.0","pki":{"cert":"x"}})";
  r.health.text = R"({"tunnel_up":true,"service_running":true})";
  return r;
}

TEST(FromRow, NeverCheckedIn) {
  // Absent lists are [], an absent site and IPv4 address are "", an absent
  // last_seen is the zero time, and status_at is in UTC.
  EXPECT_EQ(
      json::Marshal(One{std::string(kSchema), FromRow(Row())}),
      R"({"schema":"korvel.device.v1","device":{"id":"dev_01HZX","name":"laptop","hostname":"LAPTOP-7",)"
      R"("kind":"endpoint","status":"active","status_at":"2026-03-01T08:00:00.5Z","zone":"user",)"
      R"("groups":[],"profiles":[],"shares":[],"site_id":"","v6_addr":"fd14:4fb8:10::7","v4_addr":"",)"
      R"("os":"windows","arch":"amd64","agent_version":"1.4.0","dadaze_version":"2.1.0","tunnel_up":true,)"
      R"("last_seen":"0001-01-01T00:00:00Z"}})");
}

TEST(FromRow, CopiesWhatIsThere) {
  DeviceRow r = Row();
  r.groups = std::vector<std::string>{"eng"};
  r.profiles = std::vector<std::string>{"web"};
  r.shares = std::vector<std::string>{"printers"};
  r.site_id = "site_1";
  r.v4_addr = "100.124.4.7";
  // 00:00:01 at -05:00 is 05:00:01 in UTC on the same day.
  r.last_seen = *ParseRFC3339("2026-03-02T00:00:01-05:00");
  Device d = FromRow(r);
  EXPECT_EQ(d.groups, std::vector<std::string>{"eng"});
  EXPECT_EQ(d.profiles, std::vector<std::string>{"web"});
  EXPECT_EQ(d.shares, std::vector<std::string>{"printers"});
  EXPECT_EQ(d.site_id, "site_1");
  EXPECT_EQ(d.v4_addr, "100.124.4.7");
  EXPECT_EQ(FormatRFC3339Nano(d.last_seen), "2026-03-02T05:00:01Z");
  List l{std::string(kSchema), {d}};
  EXPECT_TRUE(json::Marshal(l).starts_with(
      R"({"schema":"korvel.device.v1","devices":[{"id":"dev_01HZX",)"));
  // A list without devices must still write its member, as [].
  EXPECT_EQ(json::Marshal(List{std::string(kSchema), {}}),
            R"({"schema":"korvel.device.v1","devices":[]})");
}

TEST(FromRow, UnreadableRecords) {
  // The cases are no text, cut-off JSON, an array, null, and an object whose os has the wrong
  // type.
  for (std::string agent : {"", "{", "[1,2]", "null", R"({"os":7,"arch":"arm64"})"}) {
    DeviceRow r = Row();
    r.agent.text = agent;
    r.health.text = "not json";
    Device d = FromRow(r);
    EXPECT_EQ(d.os, "") << agent;
    EXPECT_EQ(d.agent_version, "") << agent;
    EXPECT_EQ(d.dadaze_version, "") << agent;
    EXPECT_FALSE(d.tunnel_up);
    EXPECT_EQ(d.id, "dev_01HZX");
  }
  // A wrong type stops at that member only; the others are still read.
  DeviceRow r = Row();
  r.agent.text = R"({"os":7,"arch":"arm64"})";
  EXPECT_EQ(FromRow(r).arch, "arm64");
}

}  // namespace
}  // namespace korvel::devicejson
