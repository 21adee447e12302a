/*
 * Compares, character for character, the cards that joinCard, joinSummary and newOrgSummary print
 * around joining or making an org. Link builds the invite and Signed builds the signup's answer; a
 * table row pairs such input with the wanted text, and a loop prints into a testing::Output and
 * compares. joinSummary has two tables, one with its last argument true and one with it left out,
 * because the suggested next steps differ. A change to a printed sentence needs the same change in
 * the rows here.
 */
#include "cli/joincard.h"

#include <gtest/gtest.h>

#include "cli/test_output.h"

namespace korvel::cli {
namespace {

// The role is looked up by its text with FindEnum, so a row writes "tech" where the card prints
// "Tech".
protocol::InviteLink Link(std::string role, bool approve, std::string name = "") {
  protocol::InviteLink l;
  l.Role = FindEnum<Role>(role);
  l.Approve = approve;
  l.Name = std::move(name);
  return l;
}

TEST(CliJoinCard, RoleAndApproval) {
  // Belongs to the rows that promise approval on joining, where it states the exception. Rows that
  // already say an Admin approves the computer go without it.
  const std::string note =
      "                 (if it can't prove its keys, or the org requires a TPM proof it can't "
      "give, an Admin approves it)\n";
  // The invite's approve flag doesn't settle the wording alone: both requester rows have it set,
  // yet with tunnels false the card says an Admin approves the computer. The viewer row has no
  // computer line at all, and its name follows the role.
  struct Case {
    protocol::InviteLink link;
    std::string device;
    // Also decides what is said of tunnels: a tech's card adds them to the console, an admin's
    // with false says they need Korvel Agent, and a requester's speaks of the console alone in
    // both rows.
    bool tunnels;
    std::string want;
  } cases[] = {
      {Link("", true), "pc1", true, ""},
      {Link("viewer", true, "Ann"), "pc1", true, "  as          Viewer · Ann\n"},
      {Link("requester", true), "pc1", true,
       "  as          Requester\n  this computer  pc1: approved for the console when you join\n" +
           note},
      {Link("requester", true), "pc1", false,
       "  as          Requester\n  this computer  pc1: an Admin approves it for the console\n"},
      {Link("tech", true), "", true,
       "  as          Tech\n  this computer  this computer: approved for the console and "
       "tunnels when you join\n" +
           note},
      {Link("tech", false), "pc1", true,
       "  as          Tech\n  this computer  pc1: an Admin approves it for the console and "
       "tunnels\n"},
      {Link("admin", true), "pc1", false,
       "  as          Admin\n  this computer  pc1: an Admin approves it for the console (tunnels "
       "need Korvel Agent)\n"},
  };
  for (const Case& c : cases) {
    // Made inside the loop, so text printed for one row can't reach the next row's comparison.
    testing::Output out;
    joinCard(out.f(), c.device, c.tunnels, c.link);
    EXPECT_EQ(out.text(), c.want) << TextOrEmpty(c.link.Role);
  }
}

// The answer stays raw JSON, so a row can leave members out or give one the wrong type, as
// "role":7 does. Rows set either kid, when there is a key to show, or skipped with an optional
// reason, when there is none.
cliprofile::SignupResult Signed(std::string json, std::string kid = "", std::string skipped = "",
                                std::string reason = "") {
  cliprofile::SignupResult r;
  r.Resp.ok = true;
  r.Resp.result = json::RawJson{std::move(json)};
  r.Tech.kid = std::move(kid);
  r.Tech.skipped = std::move(skipped);
  r.Tech.reason = std::move(reason);
  return r;
}

TEST(CliJoinSummary, NextSteps) {
  // Starts the rows whose answer has the role "tech", which wins over the link's requester. Where
  // the role is missing or isn't a string, the card says Requester.
  const std::string saved = "  ✓ passkey saved   ✓ joined as Tech\n";
  // A key is shown by its first eight characters and an ellipsis: kid_0123456789 becomes
  // kid_0123…. The shorter k1 is shown whole and still gets the ellipsis.
  struct Case {
    std::string name;
    cliprofile::SignupResult r;
    // The next step follows from the device states. An approved tech key leads straight to korvel
    // tech mint, a pending one to the same command after an Admin's approval, and a kid without
    // tech_device_state to korvel tech register first. Without a handle in the answer, the command
    // shows a placeholder for it.
    std::string want;
  } cases[] = {
      {"both approved",
       Signed(
           R"({"role":"tech","handle":"acme","admin_device_state":"approved","tech_device_state":"approved"})",
           "kid_0123456789"),
       saved + "  ✓ this computer approved (key kid_0123…)\n"
               "Next: korvel tech mint --org acme (connects this computer; 1 Hello)\n"},
      {"console key alone, short kid",
       Signed(R"({"role":"tech","handle":"acme","admin_device_state":"pending"})", "k1"),
       saved +
           "  this computer waits for an Admin to approve it (key k1…): this control files this "
           "computer's console key alone; korvel tech register adds the tunnel key\n"
           "Next: korvel tech register --org acme (1 Hello), then an Admin approves this "
           "computer\n"},
      {"waits with the fallback",
       Signed(
           R"({"role":"tech","handle":"acme","tech_device_state":"pending","fallback":"no TPM proof"})",
           "kid_0123456789"),
       saved +
           "  this computer waits for an Admin to approve it (key kid_0123…): no TPM proof\n"
           "Next: once an Admin approves this computer, korvel tech mint --org acme (1 Hello)\n"},
      {"no agent, no handle", Signed(R"({"role":"tech","admin_device":"ad_1"})", "", "no_agent"),
       saved +
           "  this computer has no Korvel Agent: you joined with the console key alone\n"
           "  this computer's console key waits for an Admin: until then the org opens read-only\n"
           "Next: install Korvel Agent, then korvel tech register --org <your org's handle> (1 "
           "Hello)\n"},
      {"agent failed",
       Signed(R"({"role":"tech","handle":"acme","admin_device_state":"approved"})", "", "error",
              "timed out"),
       saved +
           "  the Korvel service couldn't vouch for this computer (timed out): you joined with the "
           "console key alone\n"
           "  ✓ this computer approved for the console\n"
           "Next: korvel tech register --org acme (1 Hello)\n"},
      {"not asked, pending",
       Signed(R"({"handle":"acme","admin_device_state":"pending"})", "", "not_asked"),
       "  ✓ passkey saved   ✓ joined as Requester\n"
       "  this computer waits for an Admin to approve it: until then the org opens read-only\n"
       "Next: once it's approved, korvel login; for tunnels, korvel tech register --org acme (1 "
       "Hello)\n"},
      {"nothing to say", Signed(R"({"role":7,"handle":"acme"})"),
       "  ✓ passkey saved   ✓ joined as Requester\n"
       "Next: for tunnels, korvel tech register --org acme (1 Hello)\n"},
  };
  for (const Case& c : cases) {
    testing::Output out;
    // The last argument, true, asks for the texts of a client that can register a tech key,
    // whatever this client does itself.
    joinSummary(out.f(), Link("requester", false), c.r, true);
    EXPECT_EQ(out.text(), c.want) << c.name;
  }
}

// This client has no tech registration: each step that would name it names
// only what this client runs, a login while the console key waits.
TEST(CliJoinSummary, NextStepsWithoutTechRegistration) {
  // The calls below leave out joinSummary's last argument, and the wanted texts hold just for a
  // client without tech registration. The test stops here on any other client.
  ASSERT_FALSE(clientRegistersTech());
  const std::string saved = "  ✓ passkey saved   ✓ joined as Tech\n";
  // Ends the rows where the console key waits, including the one that has admin_device but no
  // state. It is absent when the tunnel key alone waits, since the console needs no further
  // approval then.
  const std::string login = "Next: once it's approved, korvel login\n";
  struct Case {
    std::string name;
    cliprofile::SignupResult r;
    std::string want;
  } cases[] = {
      {"console key alone, pending",
       Signed(R"({"role":"tech","handle":"acme","admin_device_state":"pending"})", "k1"),
       saved +
           "  this computer waits for an Admin to approve it (key k1…): this control files this "
           "computer's console key alone\n" +
           login},
      {"console key alone, approved",
       Signed(R"({"role":"tech","handle":"acme","admin_device_state":"approved"})", "k1"),
       saved +
           "  this computer waits for an Admin to approve it (key k1…): this control files this "
           "computer's console key alone\n"},
      {"no agent", Signed(R"({"role":"tech","admin_device":"ad_1"})", "", "no_agent"),
       saved +
           "  this computer has no Korvel Agent: you joined with the console key alone\n"
           "  this computer's console key waits for an Admin: until then the org opens "
           "read-only\n" +
           login},
      {"agent failed",
       Signed(R"({"role":"tech","handle":"acme","admin_device_state":"approved"})", "", "error",
              "timed out"),
       saved +
           "  the Korvel service couldn't vouch for this computer (timed out): you joined with the "
           "console key alone\n"
           "  ✓ this computer approved for the console\n"},
      {"not asked, pending",
       Signed(R"({"handle":"acme","admin_device_state":"pending"})", "", "not_asked"),
       "  ✓ passkey saved   ✓ joined as Requester\n"
       "  this computer waits for an Admin to approve it: until then the org opens read-only\n" +
           login},
      {"nothing to say", Signed(R"({"role":"admin","handle":"acme"})"),
       "  ✓ passkey saved   ✓ joined as Admin\n"},
      {"both approved",
       Signed(
           R"({"role":"tech","handle":"acme","admin_device_state":"approved","tech_device_state":"approved"})",
           "kid_0123456789"),
       saved + "  ✓ this computer approved (key kid_0123…)\n"},
      {"the tunnel key waits",
       Signed(
           R"({"role":"tech","handle":"acme","tech_device_state":"pending","fallback":"no TPM proof"})",
           "kid_0123456789"),
       saved + "  this computer waits for an Admin to approve it (key kid_0123…): no TPM proof\n"},
      {"both keys wait",
       Signed(
           R"({"role":"tech","handle":"acme","admin_device_state":"pending","tech_device_state":"pending"})",
           "kid_0123456789"),
       saved + "  this computer waits for an Admin to approve it (key kid_0123…)\n" + login},
  };
  for (const Case& c : cases) {
    testing::Output out;
    joinSummary(out.f(), Link("requester", false), c.r);
    EXPECT_EQ(out.text(), c.want) << c.name;
    // The exact comparison above would accept a tech command that had also been copied into the
    // wanted text. These searches fail even then.
    EXPECT_EQ(out.text().find("tech register"), std::string::npos) << c.name;
    EXPECT_EQ(out.text().find("tech mint"), std::string::npos) << c.name;
    EXPECT_EQ(out.text().find("Hello"), std::string::npos) << c.name;
  }
}

// The registry step counts the passkey prompt in this client's words:
// Windows Hello on Windows, the TPM's PIN prompt here.
TEST(CliNewOrgSummary, RegistryRequestOrNextStep) {
  // The org's name comes from the argument "acme"; none of the answers below carries a handle.
  const std::string head = "  ✓ passkey saved   ✓ org acme made   ✓ you are its Owner\n";
  struct Case {
    // With a register member, the next command carries the approval's id: ap_9 from
    // register.approval.id in the first row, ap_7 from register.approval_id in the second. With an
    // error or no word of the registry, the card suggests korvel org register instead. Here
    // admin_device without a state reads as approved, while joinSummary takes it as waiting.
    std::string result;
    std::string want;  // "{}": the prompt counted
  } cases[] = {
      {R"({"admin_device":"ad_1","register":{"approval":{"id":"ap_9"}}})",
       head + "  ✓ this computer approved for the console\n"
              "  ✓ registry request made with the same passkey\n"
              "Next: korvel org setup --plan <file> --approval ap_9 (you approve acme's registry "
              "entry: {})\n"},
      {R"({"register":{"approval":{"id":""},"approval_id":"ap_7"}})",
       head + "  ✓ registry request made with the same passkey\n"
              "Next: korvel org setup --plan <file> --approval ap_7 (you approve acme's registry "
              "entry: {})\n"},
      {R"({"register_error":"the registry is down"})",
       head + "  ! the registry request wasn't made: the registry is down\n"
              "Next: korvel org register --org acme (puts acme in the registry; your passkey "
              "asks)\n"},
      {R"({})", head + "Next: korvel org register --org acme (puts acme in the registry; your "
                       "passkey asks)\n"},
  };
  struct Words {
    const PasskeyWords& words;
    std::string prompt;
  } platforms[] = {{windowsWords(), "1 Hello"}, {tpmWords(), "your PIN, once"}};
  for (const Words& p : platforms) {
    for (const Case& c : cases) {
      std::string want = c.want;
      // The rows that end in korvel org register have no placeholder, and replace would throw if
      // given npos as its position.
      if (size_t at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p.prompt);
      testing::Output out;
      newOrgSummary(out.f(), "acme", Signed(c.result), p.words);
      EXPECT_EQ(out.text(), want) << p.prompt << ": " << c.result;
    }
  }
  // This client's own card, as a person here sees it, counts no Hello.
  testing::Output here;
  // Leaves out the words argument, so this checks the default the client picks, not a set the test
  // hands in.
  newOrgSummary(here.f(), "acme", Signed(cases[0].result));
  EXPECT_NE(here.text().find("(you approve acme's registry entry: your PIN, once)"),
            std::string::npos)
      << here.text();
  // Valid JSON that isn't an object gives an empty id, not a failure.
  EXPECT_EQ(approvalID(json::RawJson{"[1]"}), "");
  EXPECT_FALSE(joinTunnels(true));
}

}  // namespace
}  // namespace korvel::cli
