/*
 * Pins the exact text each layout check gives, so an expectation covers both whether a layout
 * passes and which fault is reported first. Layouts come from WithPKI, go through CheckLayout or
 * CheckTechLayout, and are flattened by Text into one string to compare. The path tables use
 * CertPath, which varies only the os, the path and the kind. Several cases hold two faults at
 * once, and the expected message then shows which check runs first, so reordering the checks
 * breaks these tests even when the same layouts are refused.
 */
#include "protocol/layout.h"

#include <gtest/gtest.h>

#include <string>

namespace korvel::protocol {
namespace layout_test {

// A passing status becomes the word "ok", so one string comparison covers success and failure, and
// a mismatch prints the message that came back.
std::string Text(const Status& st) { return st ? "ok" : st.error().text(); }

// The pki member is set even when the strings are empty, which differs from a default AgentInfo,
// where pki is absent and its checks are skipped. An empty tun means no adapter was reported.
AgentInfo WithPKI(std::string os, std::string ca, std::string cert, std::string key,
                  std::string tun = "") {
  AgentInfo a;
  a.os = std::move(os);
  a.pki = AgentPKI{std::move(ca), std::move(cert), std::move(key)};
  a.tun_dev = std::move(tun);
  return a;
}

// One path checked as the certificate path of an ordinary device.
std::string CertPath(std::string os, std::string path, std::string kind = "endpoint") {
  // The empty ca is skipped and the path serves as both certificate and key. The certificate is
  // looked at first, so path faults are named agent.pki.cert, while "ok" means the key passed with
  // the same path too.
  return Text(CheckLayout(WithPKI(std::move(os), "", path, path), kind));
}

// No pki is set here, so the adapter name alone decides the result.
TEST(CheckLayout, AdapterNames) {
  for (std::string ok : {"korvel0", "dadaze1", "korvel42"}) {
    AgentInfo a;
    a.tun_dev = ok;
    EXPECT_EQ(Text(CheckLayout(a, "endpoint")), "ok") << ok;
  }
  // In turn: no number, three digits where the two of korvel42 pass, a capital letter, a tech
  // instance's form, and a trailing space, which isn't trimmed as it is for the os.
  for (std::string bad : {"korvel", "korvel100", "Korvel1", "kz-abc", "dadaze1 "}) {
    AgentInfo a;
    a.tun_dev = bad;
    EXPECT_EQ(Text(CheckLayout(a, "endpoint")),
              "agent.tun_dev \"" + bad + "\": want an overlay adapter name (korvelN or dadazeN)");
  }
}

TEST(CheckLayout, PKIPresenceAndOS) {
  AgentInfo a;
  a.tun_dev = "korvel0";
  EXPECT_EQ(Text(CheckLayout(a, "endpoint")), "ok");  // no pki at all
  // Only cert and key are required; the ca is empty in the passing cases below as well.
  EXPECT_EQ(Text(CheckLayout(WithPKI("linux", "", "/etc/korvel/host.crt", ""), "endpoint")),
            "agent.pki: cert and key are both required");
  // The os is trimmed and lower-cased before it is compared, so " Linux\t" counts as linux.
  EXPECT_EQ(
      Text(CheckLayout(WithPKI(" Linux\t", "", "/etc/korvel/host.crt", "/etc/korvel/host.key"),
                       "endpoint")),
      "ok");
  EXPECT_EQ(
      Text(CheckLayout(WithPKI("L\u0130NUX", "", "/etc/korvel/host.crt", "/etc/korvel/host.key"),
                       "endpoint")),
      "ok");  // lower-cased as Unicode does: U+0130 becomes i
  // The paths would pass for linux, so the refusal comes from the os alone, and the message names
  // the kind as given.
  EXPECT_EQ(Text(CheckLayout(WithPKI("darwin", "", "/etc/korvel/host.crt", "/etc/korvel/host.key"),
                             "relay")),
            "agent.pki: os \"darwin\": a relay device reports windows or linux paths");
}

// Drive and roots match without regard to case, and something must follow the root:
// "C:\ProgramData\Korvel\" fails the root check, while adding "x\" passes it and then fails on the
// empty last element. Messages about an element quote the path without its drive; the others quote
// it whole. The tech root lies inside the Korvel root, so it needs a refusal of its own.
TEST(CheckLayout, WindowsPaths) {
  struct Case {
    // Inside a quoted path, want doubles each backslash twice, once for the message's quoting and
    // once for the C++ literal, so one backslash in the path is four in the source.
    std::string path, want;
  } cases[] = {
      {"C:\\ProgramData\\Korvel\\ca.crt", "ok"},
      {"c:\\programdata\\korvel\\host.key", "ok"},
      {"C:\\ProgramData\\ZinduDadaze\\host.crt", "ok"},
      {"D:\\ProgramData\\Korvel\\ca.crt",
       "agent.pki.cert: \"D:\\\\ProgramData\\\\Korvel\\\\ca.crt\" is not a C:\\ path (the system "
       "drive)"},
      {"C:/ProgramData/Korvel/ca.crt",
       "agent.pki.cert: \"C:/ProgramData/Korvel/ca.crt\" is not a C:\\ path (the system drive)"},
      {"C:", "agent.pki.cert: \"C:\" is not a C:\\ path (the system drive)"},
      {"C:\\ProgramData\\Korvel\\",
       "agent.pki.cert: \"C:\\\\ProgramData\\\\Korvel\\\\\" isn't under a Korvel or v0 Dadaze "
       "root"},
      {"C:\\ProgramData\\Korvel\\x\\",
       "agent.pki.cert: \"\\\\ProgramData\\\\Korvel\\\\x\\\\\": an empty, . or .. element"},
      {"C:\\ProgramData\\Korvel\\a/b.crt",
       "agent.pki.cert: \"C:\\\\ProgramData\\\\Korvel\\\\a/b.crt\": a stream or a mixed separator"},
      {"C:\\ProgramData\\Korvel\\host.key:zone",
       "agent.pki.cert: \"C:\\\\ProgramData\\\\Korvel\\\\host.key:zone\": a stream or a mixed "
       "separator"},
      {"C:\\ProgramData\\Korvel\\con.txt",
       "agent.pki.cert: \"\\\\ProgramData\\\\Korvel\\\\con.txt\": \"con.txt\" is a device name or "
       "ends in a "
       "dot or space"},
      {"C:\\ProgramData\\Korvel\\LPT1",
       "agent.pki.cert: \"\\\\ProgramData\\\\Korvel\\\\LPT1\": \"LPT1\" is a device name or ends "
       "in a dot or "
       "space"},
      {"C:\\ProgramData\\Korvel\\com\xC2\xB9.log",
       "agent.pki.cert: \"\\\\ProgramData\\\\Korvel\\\\com¹.log\": \"com¹.log\" is a device name "
       "or ends in a "
       "dot or space"},
      {"C:\\ProgramData\\Korvel\\host.",
       "agent.pki.cert: \"\\\\ProgramData\\\\Korvel\\\\host.\": \"host.\" is a device name or ends "
       "in a dot "
       "or space"},
      {"C:\\ProgramData\\Korvel\\..\\x",
       "agent.pki.cert: \"\\\\ProgramData\\\\Korvel\\\\..\\\\x\": an empty, . or .. element"},
      {"C:\\ProgramData\\Korvel\\console.txt", "ok"},
      {"C:\\ProgramData\\Korvel\\tech\\acme\\host.crt",
       "agent.pki.cert: \"C:\\\\ProgramData\\\\Korvel\\\\tech\\\\acme\\\\host.crt\" is under the "
       "tech root, a "
       "tech instance's"},
      {"C:\\programdata\\KORVEL\\TECH\\acme\\host.crt",
       "agent.pki.cert: \"C:\\\\programdata\\\\KORVEL\\\\TECH\\\\acme\\\\host.crt\" is under the "
       "tech root, a "
       "tech instance's"},
  };
  // Device names count with an extension and in either case: con.txt and LPT1 are refused but
  // console.txt passes, so the part before the dot must match whole. The bytes C2 B9 are a
  // superscript one in UTF-8, and com¹ is refused as well.
  for (const Case& c : cases) EXPECT_EQ(CertPath("windows", c.path), c.want) << c.path;
}

// Here case matters in the roots, and Windows device names or a trailing dot are ordinary names.
// "/etc/korvel/../shadow" begins with an allowed root yet leads to /etc/shadow, so matching the
// prefix isn't enough and the elements must be checked too. A broken UTF-8 byte and the line
// separator U+2028 are refused under the control character message.
TEST(CheckLayout, LinuxPaths) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/etc/korvel/host.key", "ok"},
      {"/var/lib/zindu-dadaze/ca.crt", "ok"},
      {"/etc/korvel/con.txt", "ok"},
      {"/etc/korvel/LPT1", "ok"},
      {"/etc/korvel/host.", "ok"},
      {"/etc/korvel/../shadow",
       "agent.pki.cert: \"/etc/korvel/../shadow\": an empty, . or .. element"},
      {"/etc/korvel/a//b", "agent.pki.cert: \"/etc/korvel/a//b\": an empty, . or .. element"},
      {"/etc/Korvel/host.key",
       "agent.pki.cert: \"/etc/Korvel/host.key\" isn't under a Korvel or v0 Dadaze root"},
      {"/etc/korvel", "agent.pki.cert: \"/etc/korvel\" isn't under a Korvel or v0 Dadaze root"},
      {"etc/korvel/host.key", "agent.pki.cert: \"etc/korvel/host.key\" is not an absolute path"},
      {"/etc/korvel\\host.key",
       "agent.pki.cert: \"/etc/korvel\\\\host.key\" is not an absolute path"},
      {"//etc/korvel/host.key", "agent.pki.cert: \"//etc/korvel/host.key\": a UNC or device path"},
      {"/etc/korvel/ho\tst", "agent.pki.cert: a control character"},
      {"/etc/korvel/ho\xFFst", "agent.pki.cert: a control character"},
      {"/etc/korvel/ho\xE2\x80\xA8st", "agent.pki.cert: a control character"},
      {"/etc/korvel/ho`st", "agent.pki.cert: a quote character"},
      {"/etc/korvel/it's", "agent.pki.cert: a quote character"},
      {"/etc/korvel/" + std::string(260 - 12, 'a'), "ok"},
      {"/etc/korvel/\t" + std::string(260 - 12, 'a'), "agent.pki.cert: longer than 260 bytes"},
      {"/var/lib/korvel/tech/acme/host.crt",
       "agent.pki.cert: \"/var/lib/korvel/tech/acme/host.crt\" is under the tech root, a tech "
       "instance's"},
  };
  // "/etc/korvel/" is 12 bytes, so 248 more make exactly 260, which passes. The tab case is 261
  // bytes and gets the length message, so length is checked before control characters.
  for (const Case& c : cases) EXPECT_EQ(CertPath("linux", c.path), c.want) << c.path;
}

TEST(CheckLayout, MembersInOrder) {
  // ca is looked at first, and an empty ca is skipped.
  EXPECT_EQ(Text(CheckLayout(WithPKI("linux", "/tmp/ca", "/tmp/c", "/tmp/k"), "endpoint")),
            "agent.pki.ca: \"/tmp/ca\" isn't under a Korvel or v0 Dadaze root");
  // The certificate passes here, so the walk goes on and reports the key's own fault.
  EXPECT_EQ(Text(CheckLayout(WithPKI("linux", "", "/etc/korvel/c", "/tmp/k"), "endpoint")),
            "agent.pki.key: \"/tmp/k\" isn't under a Korvel or v0 Dadaze root");
}

// Mobile paths have no install root to match; they must only be relative and well formed.
TEST(CheckLayout, MobilePaths) {
  EXPECT_EQ(CertPath("android", "pki/host.crt", "mobile"), "ok");
  EXPECT_EQ(CertPath("ios", "/pki/host.crt", "mobile"),
            "agent.pki.cert: \"/pki/host.crt\": a mobile device's paths are relative to the app");
  // A drive prefix is refused even without a separator after it, and even though the os is ios.
  EXPECT_EQ(CertPath("ios", "C:pki", "mobile"),
            "agent.pki.cert: \"C:pki\": a mobile device's paths are relative to the app");
  EXPECT_EQ(CertPath("ios", "\\pki", "mobile"),
            "agent.pki.cert: \"\\\\pki\": a mobile device's paths are relative to the app");
  // Device names depend on the reported os, not on the kind: the same path passes for linux and
  // fails for windows.
  EXPECT_EQ(CertPath("linux", "pki/con.txt", "mobile"), "ok");
  EXPECT_EQ(
      CertPath("windows", "pki/con.txt", "mobile"),
      "agent.pki.cert: \"pki/con.txt\": \"con.txt\" is a device name or ends in a dot or space");
  // The tech root means nothing to a mobile device's relative paths.
  EXPECT_EQ(CertPath("linux", "var/lib/korvel/tech/acme/x", "mobile"), "ok");
}

// A device's kind as a value gets the rules and the message its text gets;
// a text of no kind gets an ordinary device's.
TEST(CheckLayout, TheKindAsAValueOrAText) {
  const struct {
    std::string os, path;
    DeviceKind kind;
    std::string want;
  } cases[] = {
      {"ios", "pki/host.crt", DeviceKind::kMobile, "ok"},
      {"ios", "/pki/host.crt", DeviceKind::kMobile,
       "agent.pki.cert: \"/pki/host.crt\": a mobile device's paths are relative to the app"},
      {"ios", "pki/host.crt", DeviceKind::kGateway,
       "agent.pki: os \"ios\": a gateway device reports windows or linux paths"},
  };
  // Both overloads get the same AgentInfo, so a difference can come only from how the kind is
  // passed.
  for (const auto& c : cases) {
    const AgentInfo a = WithPKI(c.os, "", c.path, c.path);
    EXPECT_EQ(Text(CheckLayout(a, c.kind)), c.want) << c.path;
    // This Text takes a DeviceKind and is found through its argument's type; the helper above
    // takes a Status.
    EXPECT_EQ(Text(CheckLayout(a, std::string_view(Text(c.kind)))), c.want) << c.path;
  }
  // The kind's text is matched with case, so "Mobile" gets the ordinary rules. Those refuse ios
  // before looking at the path, and the message keeps the capital.
  EXPECT_EQ(CertPath("ios", "pki/host.crt", "Mobile"),
            "agent.pki: os \"ios\": a Mobile device reports windows or linux paths");
}

TEST(CheckTechLayout, Rules) {
  // The default adapter is a valid one, so a case that omits tun gets past the adapter check to
  // the handle, the os or the paths. The last check below passes an empty tun, since an ordinary
  // device would be refused for a kz- name whatever its path.
  auto tech = [](std::string os, std::string path, std::string tun = "kz-ab12") {
    return WithPKI(std::move(os), "", path, path, std::move(tun));
  };
  // Reporting neither half passes; reporting only one is the fault in the next two cases.
  EXPECT_EQ(Text(CheckTechLayout(AgentInfo{}, "acme")), "ok");
  AgentInfo only_tun;
  only_tun.tun_dev = "kz-ab12";
  EXPECT_EQ(Text(CheckTechLayout(only_tun, "acme")),
            "agent: a tech layout reports both pki and tun_dev (or neither)");
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "/var/lib/korvel/tech/acme/host.crt", ""), "acme")),
            "agent: a tech layout reports both pki and tun_dev (or neither)");
  // "/x" is outside the tech root too, so this shows the adapter is checked before the paths.
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "/x", "korvel0"), "acme")),
            "agent.tun_dev \"korvel0\": a tech instance's adapter is kz-<short id>");
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "/x", "kz-" + std::string(13, 'a')), "acme")),
            "agent.tun_dev \"kz-aaaaaaaaaaaaa\": a tech instance's adapter is kz-<short id>");
  // An upper-case handle fails before any path is looked at.
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "\t"), "Acme")),
            "org handle \"Acme\" can't name a tech root");
  // The handle becomes a directory name in the tech root, so its form is checked first; a leading
  // hyphen is refused.
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "/x"), "-acme")),
            "org handle \"-acme\" can't name a tech root");
  // Here pki is present with an empty certificate, so the layout counts as reporting both halves
  // and fails on the missing member instead.
  EXPECT_EQ(Text(CheckTechLayout(WithPKI("linux", "", "", "/k", "kz-a"), "acme")),
            "agent.pki: cert and key are both required");
  EXPECT_EQ(Text(CheckTechLayout(tech("darwin", "/x"), "acme")),
            "agent.pki: os \"darwin\": a tech instance reports windows or linux paths");
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "/var/lib/korvel/tech/acme/host.crt"), "acme")),
            "ok");
  EXPECT_EQ(
      Text(CheckTechLayout(tech("linux", "/var/lib/korvel/tech/other/host.crt"), "acme")),
      "agent.pki.cert: \"/var/lib/korvel/tech/other/host.crt\" isn't under this org's tech root "
      "(/var/lib/korvel/tech/acme/)");
  // This path starts with the org's own root but resolves to /var/lib/korvel/tech/b/x, in another
  // org's directory, so the element check must hold for tech layouts as well.
  EXPECT_EQ(Text(CheckTechLayout(tech("linux", "/var/lib/korvel/tech/acme/../b/x"), "acme")),
            "agent.pki.cert: \"/var/lib/korvel/tech/acme/../b/x\": an empty, . or .. element");
  // On windows the org's root matches without regard to case, as the ordinary roots do.
  EXPECT_EQ(Text(CheckTechLayout(tech("windows", "c:\\programdata\\korvel\\TECH\\acme\\host.crt"),
                                 "acme")),
            "ok");
  EXPECT_EQ(Text(CheckTechLayout(tech("windows", "C:\\ProgramData\\Korvel\\host.crt"), "acme")),
            "agent.pki.cert: \"C:\\\\ProgramData\\\\Korvel\\\\host.crt\" isn't under this org's "
            "tech root "
            "(\\ProgramData\\Korvel\\tech\\acme\\)");
  // The same path is refused for an ordinary device.
  EXPECT_NE(Text(CheckLayout(tech("linux", "/var/lib/korvel/tech/acme/host.crt", ""), "endpoint")),
            "ok");
}

}  // namespace layout_test
}  // namespace korvel::protocol
