/*
 * Pins the exact text of invite links and of the errors a pasted one can draw. Some tests build an
 * InviteLink, write it with String, compare the text and parse it back, which holds writer and
 * parser to each other; others feed fixed links to the parser alone. Tables drive the longer
 * tests, and their checks print the row's input on failure. The expected issuers assume the
 * default Entra prefix, so a test that replaces it has to put it back.
 */
#include "protocol/invite.h"

#include <gtest/gtest.h>

namespace korvel::protocol {
namespace {

// In lower case, so it has a short form; its first bytes 0b 1c 2d become "Cxwt" in the link.
constexpr std::string_view kTenant = "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0";
constexpr std::string_view kClient = "11111111-2222-3333-4444-555555555555";

// Spells the address out instead of asking EntraLoginPrefix, so a changed default makes the tests
// fail.
std::string EntraIssuer(std::string_view tenant) {
  return "https://login.microsoftonline.com/" + std::string(tenant) + "/v2.0";
}

// Holds just the fields a link can't do without: no SSO and no shown role. The code is in its
// grouped capital form, the one whose hyphens String drops.
InviteLink Link() {
  InviteLink l;
  l.API = "https://ctl.example:8443";
  l.Controller = "ctl_1";
  l.Org = "org_acme";
  l.Code = "ABCD-EFGH-JKMN";
  return l;
}

// "" stands for a link that was accepted, so one table can hold accepted and refused rows.
std::string ParseError(std::string_view text) {
  Result<InviteLink> r = ParseInviteLink(text);
  return r ? "" : r.error().text();
}

// Compares field by field, so a failure names the field. A new field of InviteLink must be added
// here, or the round trips won't notice its loss.
void ExpectSame(const InviteLink& a, const InviteLink& b) {
  EXPECT_EQ(a.API, b.API);
  EXPECT_EQ(a.Controller, b.Controller);
  EXPECT_EQ(a.Org, b.Org);
  EXPECT_EQ(a.Code, b.Code);
  EXPECT_EQ(a.Issuer, b.Issuer);
  EXPECT_EQ(a.ClientID, b.ClientID);
  EXPECT_EQ(a.Role, b.Role);
  EXPECT_EQ(a.Name, b.Name);
  EXPECT_EQ(a.Approve, b.Approve);
}

TEST(InviteLink, WritesTheCompactForm) {
  InviteLink l = Link();
  EXPECT_EQ(l.String(), "korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme&u=ctl.example:8443");

  l.Issuer = EntraIssuer(kTenant);
  l.ClientID = kClient;
  l.Role = Role::kAdmin;
  l.Name = "Ann O'Neil";
  l.Approve = true;
  // The apostrophe is escaped as %27 and the space as "+"; the two GUIDs shrink from 36 to 22
  // characters each.
  EXPECT_EQ(l.String(),
            "korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&p=ms&t=CxwtPk9QYXKDlKW2x9jp8A"
            "&k=ERERESIiMzNERFVVVVVVVQ&r=admin&n=Ann+O%27Neil&a=1&o=org_acme&u=ctl.example:8443");
  Result<InviteLink> back = ParseInviteLink(l.String());
  ASSERT_TRUE(back) << back.error().text();
  ExpectSame(*back, l);

  // Any other issuer, or a GUID in capitals, travels whole.
  l.Issuer = "https://idp.example/realms/acme";
  // Not a GUID, and the issuer isn't Entra's either, so p and t give way to i, with the client id
  // in plain text.
  l.ClientID = "korvel cli";
  l.Approve = false;
  EXPECT_EQ(l.String(),
            "korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&i=https://idp.example/realms/acme"
            "&k=korvel+cli&r=admin&n=Ann+O%27Neil&o=org_acme&u=ctl.example:8443");
  ExpectSame(*ParseInviteLink(l.String()), l);
  l.Issuer = EntraIssuer("0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0");
  l.ClientID = kClient;
  // Same tenant in capitals: the short form would come back in lower case, so only the whole
  // issuer survives the round trip that follows.
  EXPECT_NE(l.String().find("&i=https://login.microsoftonline.com/0B1C2D3E"), std::string::npos);
  ExpectSame(*ParseInviteLink(l.String()), l);
}

TEST(InviteLink, CodeForms) {
  struct Case {
    std::string given, travels, parsed;
  };
  // given is the code put in, travels its text in the link and parsed what comes back. Only the
  // last row ends up changed: twelve characters without hyphens gain them.
  const Case cases[] = {
      {"ABCD-EFGH-JKMN", "ABCDEFGHJKMN", "ABCD-EFGH-JKMN"},
      {"abcd-efgh-jkmn", "abcd-efgh-jkmn", "abcd-efgh-jkmn"},
      {"ABCD EFGH JKMN", "ABCD+EFGH+JKMN", "ABCD EFGH JKMN"},
      {"abcdefghjkmn", "abcdefghjkmn", "abcd-efgh-jkmn"},
  };
  for (const Case& c : cases) {
    InviteLink l = Link();
    l.Code = c.given;
    std::string s = l.String();
    // c is written first, so cutting at the first "&" leaves the prefix and the code.
    EXPECT_EQ(s.substr(0, s.find('&')), "korvel://invite?c=" + c.travels) << c.given;
    Result<InviteLink> back = ParseInviteLink(s);
    ASSERT_TRUE(back) << c.given << ": " << back.error().text();
    EXPECT_EQ(back->Code, c.parsed) << c.given;
  }
}

TEST(InviteLink, ControlURLForms) {
  struct Case {
    std::string api, u, error;
  };
  const Case cases[] = {
      {"https://ctl.example", "ctl.example", ""},
      {"https://ctl.example:8443", "ctl.example:8443", ""},
      {"https://ctl.example/", "https://ctl.example/", ""},
      {"https://ctl.example/api", "https://ctl.example/api", ""},
      {"https://[2001:db8::1]:443", "%5B2001:db8::1%5D:443", ""},
      {"http://localhost:8080", "http://localhost:8080", ""},
      {"http://127.0.0.9", "http://127.0.0.9", ""},
      {"http://[::1]:80/x", "http://%5B::1%5D:80/x", ""},
      {"http://[::ffff:127.0.0.1]", "http://%5B::ffff:127.0.0.1%5D", ""},
      {"HTTPS://ctl.example", "HTTPS://ctl.example", ""},
      {"http://ctl.example", "http://ctl.example",
       "the invite link's control URL \"http://ctl.example\" isn't https"},
      {"http://128.0.0.1", "http://128.0.0.1",
       "the invite link's control URL \"http://128.0.0.1\" isn't https"},
      {"ftp://ctl.example", "ftp://ctl.example",
       "the invite link's control URL \"ftp://ctl.example\" isn't https"},
      {"https://ann@ctl.example", "https://ann%40ctl.example",
       "the invite link's control URL \"https://ann@ctl.example\" carries a user name: refused"},
      {"https:///path", "https:///path",
       "the invite link's control URL \"https:///path\" isn't a URL"},
  };
  for (const Case& c : cases) {
    InviteLink l = Link();
    l.API = c.api;
    std::string s = l.String();
    // u comes last, so everything after "&u=" is its value.
    EXPECT_EQ(s.substr(s.find("&u=") + 3), c.u) << c.api;
    Result<InviteLink> back = ParseInviteLink(s);
    if (c.error.empty()) {
      ASSERT_TRUE(back) << c.api << ": " << back.error().text();
      EXPECT_EQ(back->API, c.api);
    } else {
      EXPECT_EQ(back ? "" : back.error().text(), c.error) << c.api;
    }
  }
}

TEST(InviteLink, Refusals) {
  const std::string base = "korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme&u=ctl.example";
  // Exactly kMaxName bytes, accepted in one row and refused in another with one letter more.
  std::string name200(200, 'n');
  struct Case {
    std::string text, error;
  };
  // Appending to a link that parses leaves one thing wrong at a time. The first three rows are
  // accepted: white space around the link, an empty name and the longest name. Among the damaged
  // names, %E2%80%8F is U+200F, a format character, and %FF isn't UTF-8.
  const Case cases[] = {
      {"  \n" + base + "\r\n\t", ""},
      {base + "&r=viewer&n=", ""},
      {base + "&r=viewer&n=" + name200, ""},
      {"KORVEL://invite?c=x",
       "not a Korvel invite link (korvel://invite?...): ask whoever invited you for the link "
       "`korvel user invite` showed"},
      {"https://ctl.example/invite?c=x",
       "not a Korvel invite link (korvel://invite?...): ask whoever invited you for the link "
       "`korvel user invite` showed"},
      {base + "&n=%zz", "the invite link: invalid URL escape \"%zz\""},
      {base + "&n=a%4", "the invite link: invalid URL escape \"%4\""},
      {base + ";r=x", "the invite link: invalid semicolon separator in query"},
      {base + "&C=1",
       "the invite link has an unknown field \"C\": copy it exactly as it was given"},
      {base + "&cc=1",
       "the invite link has an unknown field \"cc\": copy it exactly as it was given"},
      {base + "&c=ABCDEFGHJKMN",
       "the invite link names \"c\" twice: copy it exactly as it was given"},
      {"korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme",
       "the invite link is incomplete (it needs u, d, o and c): copy it whole"},
      {"korvel://invite?c=ABCDEFGHJKMN&d=&o=org_acme&u=x",
       "the invite link is incomplete (it needs u, d, o and c): copy it whole"},
      {"korvel://invite?c=ABCDEFGHJKMU&d=ctl_1&o=org_acme&u=ctl.example",
       "the invite link's code isn't an invite code: protocol: malformed join code"},
      {"korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme&u=ann@ctl.example",
       "the invite link's control URL \"ann@ctl.example\" isn't a URL"},
      {"korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme&u=ctl.example/x",
       "the invite link's control URL \"ctl.example/x\" isn't a URL"},
      {base + "&p=ms&t=CxwtPk9QYXKDlKW2x9jp8A&k=ERERESIiMzNERFVVVVVVVQ&i=x",
       "the invite link names its SSO provider twice: copy it exactly as it was given"},
      {base + "&p=google&t=CxwtPk9QYXKDlKW2x9jp8A&k=ERERESIiMzNERFVVVVVVVQ",
       "the invite link names an SSO provider this korvel doesn't know (\"google\"): update "
       "korvel, or ask whoever invited you for a new link"},
      {base + "&p=ms&t=CxwtPk9QYXKDlKW2x9jp8&k=ERERESIiMzNERFVVVVVVVQ",
       "the invite link's SSO tenant or client id is damaged: copy it whole"},
      {base + "&p=ms&t=CxwtPk9QYXKDlKW2x9jp8A",
       "the invite link's SSO tenant or client id is damaged: copy it whole"},
      {base + "&t=CxwtPk9QYXKDlKW2x9jp8A",
       "the invite link names an SSO tenant without its provider: copy it whole"},
      {base + "&p=&i=https://idp&k=c",
       "the invite link names an SSO tenant without its provider: copy it whole"},
      {base + "&r=boss&n=Ann",
       "the invite link names a role this korvel doesn't know (\"boss\"): update korvel, or ask "
       "whoever invited you for a new link"},
      {base + "&r=admin", "the invite link names your role without your name: copy it whole"},
      {base + "&r=admin&n=" + name200 + "n", "the invite link's name is damaged: copy it whole"},
      {base + "&r=admin&n=Ann%09Lee", "the invite link's name is damaged: copy it whole"},
      {base + "&r=admin&n=Ann%0ALee", "the invite link's name is damaged: copy it whole"},
      {base + "&r=admin&n=Ann%E2%80%8F", "the invite link's name is damaged: copy it whole"},
      {base + "&r=admin&n=Ann%FF", "the invite link's name is damaged: copy it whole"},
      {base + "&r=admin&n=Ann&a=yes", "the invite link's approval field is damaged: copy it whole"},
      {base + "&n=Ann", "the invite link names who you'll be without the role: copy it whole"},
      {base + "&a=1", "the invite link names who you'll be without the role: copy it whole"},
      {base + "&i=https://idp",
       "the invite link names an SSO issuer without a client id, or the other way: copy it whole"},
      {base + "&k=client",
       "the invite link names an SSO issuer without a client id, or the other way: copy it whole"},
      {base + "&i=http://idp.example&k=c",
       "the invite link's SSO issuer \"http://idp.example\" isn't https"},
      {base + "&i=idp&k=c", "the invite link's SSO issuer \"idp\" isn't a URL"},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseError(c.text), c.error) << c.text;
}

TEST(InviteLink, ShownFields) {
  // n is present but empty, which is allowed; a role with no n at all isn't.
  InviteLink l = *ParseInviteLink(
      "korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme&u=ctl.example&r=tech&n=&a=1");
  EXPECT_EQ(l.Role, Role::kTech);
  EXPECT_EQ(l.Name, "");
  EXPECT_TRUE(l.Approve);
  InviteLink none =
      *ParseInviteLink("korvel://invite?c=ABCDEFGHJKMN&d=ctl_1&o=org_acme&u=ctl.example");
  // Without r the role is empty rather than some default, and Approve stays false.
  EXPECT_EQ(none.Role, std::nullopt);
  EXPECT_FALSE(none.Approve);
}

TEST(InviteLink, EntraTenant) {
  // Text between prefix and suffix counts as a tenant if it isn't empty and has no slash; it
  // needn't be a GUID.
  EXPECT_EQ(EntraTenant(EntraIssuer("ABC-def")), "abc-def");
  EXPECT_EQ(EntraTenant(EntraIssuer("")), "");
  EXPECT_EQ(EntraTenant(EntraIssuer("a/b")), "");
  EXPECT_EQ(EntraTenant("https://accounts.google.com"), "");
  // The prefix's final slash and the suffix's first one are the same character here, so the length
  // test in Tenant finds no room for both.
  EXPECT_EQ(EntraTenant("https://login.microsoftonline.com/v2.0"), "");
}

}  // namespace
}  // namespace korvel::protocol
