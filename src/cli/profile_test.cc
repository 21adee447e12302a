/*
 * Drives the commands through testing::Exec, comparing exit code, standard output and standard
 * error, and calls printStepUp, signupClickwrap and askJoin directly to pin down their exact
 * wording. Tests that need control start a fake API first, then write a profile that points at its
 * URL, so the command or client finds the fake through the profile. Failures are expected in two
 * shapes: a JSON answer on standard output, or plain usage text on standard error. The askJoin
 * test swaps the process's standard input, so it has to put it back before it ends.
 */
#include "cli/profile.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <boost/json.hpp>

#include "cli/test_cli_fixture.h"
#include "protocol/invite.h"

namespace korvel::cli {
namespace {

// Names the suite and inherits dir_, MakeProfile and API from the shared fixture; tests that need
// none of these use plain TEST.
class CliProfileCmd : public testing::CliTest {};

TEST_F(CliProfileCmd, ChecksBeforeAnyFlow) {
  std::string profile = MakeProfile("https://ctl.example.net");
  // Builds the whole failure answer, whitespace included, so the comparison is exact. The error
  // goes through json::Marshal to get the quoting and escaping JSON needs.
  auto answer = [](std::string error) {
    return "{\n  \"ok\": false,\n  \"error\": " + json::Marshal(error) +
           ",\n  \"code\": \"error\"\n}\n";
  };
  // Each row breaks one flag rule. No fake API runs in this test, so the answer has to come from
  // the argument checks alone.
  struct Case {
    Words words;
    std::string error;
  } cases[] = {
      {{"login", "--passkey-file", "pk"},
       "--passkey-file is for signup and join (other commands take it for their step-ups)"},
      {{"signup", "--passkey-file", "pk", "--registration", "r"},
       "--passkey-file or --registration, not both"},
      {{"join", "https://invite.example/x", "--passkey-file", "pk"},
       "--passkey-file is TEST ONLY (a lab build): this korvel registers only the platform "
       "passkey"},
      {{"signup", "--new-org", "acme"},
       "signup needs --profile: the file korvel profile init made for the new org"},
      {{"login", "--register", "--profile", profile},
       "--register belongs to a self-serve signup (--new-org)"},
      {{"signup", "--register", "--profile", profile},
       "--register belongs to a self-serve signup (--new-org)"},
      {{"login", "--visit", "guest", "--profile", profile}, "--visit is admin or tech"},
      {{"login", "--visit", "admin", "--profile", profile},
       "--visit needs a visit's profile (korvel profile init --home <your profile at home>)"},
      {{"profile", "init", "--another", "--home", "h", "--profile", profile},
       "--home takes the person from your profile at home: make that one with --another, not "
       "this one"},
      {{"profile", "init", "--another"}, "--another needs --profile: the second person's own file"},
  };
  for (const Case& c : cases) {
    testing::Outcome o = testing::Exec(c.words);
    EXPECT_EQ(o.code, 1) << c.error;
    EXPECT_EQ(o.out, answer(c.error));
  }
  // A missing link is a usage error: the text goes to standard error and standard output stays
  // empty. In the second row --yes is a flag, so it does not count as the link.
  struct Usage {
    Words words;
    std::string err;
  } usages[] = {
      {{"join"},
       "usage: korvel join <invite link> [--profile FILE] [--name ...] [--device-name ...]\n"},
      {{"join", "--yes"},
       "usage: korvel join <invite link> [--profile FILE] [--name ...] [--device-name ...]\n"},
  };
  for (const Usage& u : usages) {
    testing::Outcome o = testing::Exec(u.words);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, u.err);
  }
  // Only part of the message is compared. The flag is reported with one dash even though it was
  // typed with two.
  testing::Outcome bad = testing::Exec({"login", "--bogus"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("flag provided but not defined: -bogus"), std::string::npos);
}

TEST_F(CliProfileCmd, InitAndNonce) {
  std::string path = dir_ + "/new.json";
  testing::Outcome o =
      testing::Exec({"profile", "init", "--key", "software", "--api", "https://ctl.example.net",
                     "--aud", "ctl_1", "--org", "org_a", "--profile", path});
  // Stops the test on failure, because the parse below throws on text that is not JSON and o.out
  // would not hold a result.
  ASSERT_EQ(o.code, 0) << o.out << o.err;
  boost::json::value v = boost::json::parse(o.out);
  const auto& r = v.at("result");
  EXPECT_EQ(r.at("profile").as_string(), path);
  EXPECT_EQ(r.at("key").as_string(), "software");
  // No --rp-id was given, so the relying party falls back to the host of --api.
  EXPECT_EQ(r.at("rp").as_string(), "ctl.example.net");
  EXPECT_TRUE(r.at("sso").is_null());
  // Reads the file back, to prove the profile was written and not merely reported.
  Result<cliprofile::Profile> saved = cliprofile::Load(path);
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(saved->Org, "org_a");

  testing::Outcome n = testing::Exec({"nonce"});
  EXPECT_EQ(n.code, 0);
  boost::json::value nv = boost::json::parse(n.out);
  EXPECT_EQ(nv.at("result").at("nonce").as_string().size(), 22u);
}

// The answer names the relying party the profile stores; one that every
// passkey use would refuse is refused here, and no profile is written.
TEST_F(CliProfileCmd, InitAnswersItsRelyingPartyAndRefusesOneNoPasskeyTakes) {
  // An empty error marks a row that must succeed. For the host ctl.example.net, the host itself
  // and its parent example.net pass; example.org is unrelated, and net is a public suffix.
  struct Case {
    std::string rp_id;
    std::string rp;     // the answer's "rp"
    std::string error;  // or the refusal
  } cases[] = {
      {"", "ctl.example.net", ""},
      {"ctl.example.net", "ctl.example.net", ""},
      {"example.net", "example.net", ""},
      {"example.org", "",
       R"(cliprofile: passkey relying party: "example.org" is neither the controller's host )"
       "(ctl.example.net) nor a parent of it"},
      {"net", "",
       R"(cliprofile: passkey relying party: "net" is at or above a public suffix (the )"
       R"(registrable domain is "example.net"))"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A separate file per row (rp0.json, rp1.json and so on) keeps a profile written by an earlier
    // row from upsetting the check that a refusal leaves no file.
    const std::string path = dir_ + "/rp" + std::to_string(n++) + ".json";
    // The port is there on purpose: the expected relying party is ctl.example.net, without 8443.
    Words w{"profile", "init",  "--key", "software", "--api",     "https://ctl.example.net:8443",
            "--aud",   "ctl_1", "--org", "org_a",    "--profile", path};
    // An empty rp_id leaves the flag out altogether, so the first row tests the default and not an
    // empty value.
    if (!c.rp_id.empty()) w.insert(w.end(), {"--rp-id", c.rp_id});
    testing::Outcome o = testing::Exec(w);
    if (!c.error.empty()) {
      EXPECT_EQ(o.code, 1) << c.rp_id;
      EXPECT_EQ(o.out, "{\n  \"ok\": false,\n  \"error\": " + json::Marshal(c.error) +
                           ",\n  \"code\": \"error\"\n}\n");
      EXPECT_FALSE(std::filesystem::exists(path)) << c.rp_id;
      continue;
    }
    ASSERT_EQ(o.code, 0) << c.rp_id << ": " << o.out << o.err;
    boost::json::value v = boost::json::parse(o.out);
    EXPECT_EQ(v.at("result").at("rp").as_string(), c.rp) << c.rp_id;
  }
}

// A ticket without items prints its own summary on one line. One with items prints a heading with
// their count and run_until, then each item's summary indented, in order.
TEST(CliStepUpWords, SingleWritesAndBatches) {
  adminclient::StepUpTicket one;
  one.summary = "approve device d1 in org_a";
  testing::Output single;
  printStepUp(single.f(), "Confirm:", one);
  EXPECT_EQ(single.text(), "Confirm: approve device d1 in org_a\n");
  adminclient::StepUpTicket batch;
  batch.run_until = "12:05";
  batch.items = {adminclient::StepUpItem{}, adminclient::StepUpItem{}};
  batch.items[0].summary = "first";
  batch.items[1].summary = "second";
  testing::Output many;
  printStepUp(many.f(), "Confirm:", batch);
  EXPECT_EQ(many.text(),
            "Confirm: 2 writes in this org, in this order, with one passkey (it stops at the first "
            "one refused; all by 12:05):\n  first\n  second\n");
}

}  // namespace
}  // namespace korvel::cli

namespace korvel::cli {
namespace {

TEST_F(CliProfileCmd, ClickwrapNeverAcceptsByDefault) {
  // Serves only the legal texts. The statement holds {org name} twice, so the test also shows that
  // each occurrence is replaced.
  auto& api = API([](const testing::Seen& s) {
    if (s.path != "/v1/admin/legal") return testing::Reply("{}", 404);
    return testing::Reply(
        R"({"statement":"Creating {org name} means {org name} agrees.","texts":[)"
        R"({"id":"tos","title":"Terms","version":"3","sha256":"aa","url":"https://x/tos"},)"
        R"({"id":"dpa","title":"Processing","version":"1","sha256":"bb","url":"https://x/dpa"}]})");
  });
  std::string path = MakeProfile(api.URL());
  Result<cliprofile::Profile> p = cliprofile::Load(path);
  ASSERT_TRUE(p);
  Result<adminclient::Client> c = p->Client();
  ASSERT_TRUE(c);
  testing::Output words;
  // With an empty display name the handle fills the statement, giving "Creating acme means acme
  // agrees." The texts are printed even though the call fails, since the error tells the person to
  // read them.
  auto refused = signupClickwrap(Context::Background(), *c, "", "acme", false, words.f());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "to create acme, read the texts above and sign up again with --accept-terms");
  EXPECT_EQ(words.text(),
            "Creating acme means acme agrees.\n  Terms (version 3): https://x/tos\n  Processing "
            "(version 1): https://x/dpa\n");
  testing::Output again;
  auto accepted = signupClickwrap(Context::Background(), *c, "Acme Ltd", "acme", true, again.f());
  ASSERT_TRUE(accepted) << accepted.error().text();
  ASSERT_EQ(accepted->size(), 2u);
  EXPECT_EQ((*accepted)[0].doc, "tos");
  EXPECT_EQ((*accepted)[1].sha256, "bb");
  // The served texts carry no time, so it is filled in on the client's side; the exact value
  // differs by run.
  EXPECT_GT((*accepted)[0].at, 0);
  // The first 41 characters are the statement line with its newline; the lines for the texts were
  // compared above.
  EXPECT_EQ(again.text().substr(0, 41), "Creating Acme Ltd means Acme Ltd agrees.\n");
}

}  // namespace
}  // namespace korvel::cli

namespace korvel::cli {
namespace {

TEST(CliAskJoin, OneWordFromTheTerminal) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // Keeps the real standard input so it can be restored at the end; later tests in this process
  // would otherwise inherit the closed terminal.
  int saved = ::dup(STDIN_FILENO);
  ASSERT_EQ(::dup2(slave, STDIN_FILENO), STDIN_FILENO);
  // Leading blanks are skipped and only the first word counts, so "  Yes please" is a yes. The
  // whole word must match: "yep" is a no, and so is an empty line.
  struct Case {
    std::string typed;
    bool yes;
  } cases[] = {{"y\n", true}, {"YES\n", true},   {"  Yes please\n", true},
               {"\n", false}, {"nope\n", false}, {"yep\n", false}};
  for (const Case& c : cases) {
    // The answer is typed before the question is asked, because askJoin would otherwise block on
    // its read. The newline matters too: a terminal in its default mode hands input over a line at
    // a time.
    ASSERT_EQ(::write(master, c.typed.data(), c.typed.size()), ssize_t(c.typed.size()));
    testing::Output err;
    // An end-of-file or error mark on stdin stays set until cleared and could make the next read
    // fail without looking at the terminal.
    std::clearerr(stdin);
    EXPECT_EQ(askJoin(err.f()), c.yes) << c.typed;
    EXPECT_EQ(err.text(), "Join? [y/N] ");
  }
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(master);
  ::close(slave);
}

// Control's word on why an SSO sign-in left the computer waiting is shown
// beside the answer; an answer without it adds nothing.
TEST_F(CliProfileCmd, LoginShowsTheSignInsSSOHint) {
  struct Case {
    std::string result;
    std::string warning;  // expected on stderr, or "" for none
  } cases[] = {
      {R"({"orgs":[{"org":"org_a"}],"admin_device":"pending","sso_hint":"the ID token carried )"
       R"(none of the claims"})",
       "warning: signed in, but the ID token carried none of the claims\n"},
      {R"({"orgs":[{"org":"org_a"}],"admin_device":"approved"})", ""},
  };
  for (const Case& c : cases) {
    // The handler wraps this row's result in a successful sign-in answer and gives 404 for any
    // other path. It looks at nothing but the path, so the assertion and token passed below do not
    // affect the reply.
    auto& api = API([&c](const testing::Seen& s) {
      if (s.path != "/v1/admin/auth/signin") return testing::Reply(R"({"ok":false})", 404);
      return testing::Reply(R"({"ok":true,"result":)" + c.result + "}");
    });
    const std::string path = MakeProfile(api.URL());
    testing::Outcome o =
        testing::Exec({"login", "--profile", path, "--nonce", "AAAAAAAAAAAAAAAAAAAAAA",
                       "--assertion", "{}", "--oidc-token", "a.b.c"});
    // The hint is only a warning: the sign-in still succeeds with code 0.
    EXPECT_EQ(o.code, 0) << o.out << o.err;
    if (c.warning.empty()) {
      // Looks for the start of the warning instead of an empty stream, so other notes on standard
      // error do not fail the row.
      EXPECT_EQ(o.err.find("signed in, but the ID token"), std::string::npos) << o.err;
    } else {
      EXPECT_NE(o.err.find(c.warning), std::string::npos) << o.err;
    }
  }
}

TEST_F(CliProfileCmd, JoinRefusesBeforeAnyFlow) {
  testing::Outcome bad = testing::Exec({"join", "not a link", "--yes"});
  EXPECT_EQ(bad.code, 1);
  // Takes the expected error from the parser itself, so the test checks that join passes it on and
  // does not depend on its wording.
  Result<protocol::InviteLink> parsed = protocol::ParseInviteLink("not a link");
  ASSERT_FALSE(parsed);
  EXPECT_NE(bad.out.find(json::Marshal(parsed.error().text())), std::string::npos) << bad.out;
}

}  // namespace
}  // namespace korvel::cli
