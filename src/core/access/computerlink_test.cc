/*
 * Drives LinkComputer against a seeded org with one person, an approved console key and a pending
 * agent key, and reads the outcome back from the computer_links and audit tables. The proofs are
 * signed with generated keys, so the signature check is really exercised. The tests cover a new
 * link and its repeat, a link left by a join, two calls at once, and a table of refusals that
 * start from a good call.
 */
#include "core/access/computerlink.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <barrier>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_ids.h"
#include "core/access/test_access_fixture.h"
#include "core/service/errors.h"
#include "protocol/join.h"

namespace korvel::core {
namespace {

using testing::DeviceKey;

class ComputerLinkTest : public testing::AccessFixture {
 protected:
  void SetUp() override {
    AccessFixture::SetUp();
    // The base set-up can skip or fail and still return here, and seeding must not go on after
    // that.
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    user = SeedUser(ParsedHome(org));
    Bind(ParsedOrg(org), ParsedPerson(user), "tech");
    Key(console);
    AdminDevice(ParsedOrg(org), ParsedKey(console.kid), ParsedPerson(user), "approved");
    Key(agent);
    // Pending on purpose: it shows that a link doesn't need an approved agent, just one that isn't
    // revoked.
    TechDevice(agent.kid, user, "pending");
  }
  // The key as an identity key with its real public key.
  void Key(const DeviceKey& d) {
    // LinkComputer rebuilds the console key from this row to check the proof, so a made-up value
    // would fail the good calls too.
    protocol::PublicKey k = d.key->Public();
    Sql(fmt::format("INSERT INTO identity_keys (kid, alg, pub) VALUES ('{}', '{}', '\\x{}')", d.kid,
                    k.Alg, HexEncode(k.Raw)));
  }
  void TechDevice(const std::string& kid, const std::string& of, std::string_view status) {
    Sql(fmt::format(
        "INSERT INTO tech_devices (org_id, kid, user_id, status, name) VALUES ('{}', '{}', '{}', "
        "'{}', 'agent')",
        org, kid, of, status));
  }
  // The agent's proof over nonce for the console key: what the local agent
  // signs on the computer.
  static protocol::JoinTech Proof(const DeviceKey& machine, const DeviceKey& for_console,
                                  std::string_view of_org, std::string_view nonce) {
    protocol::PublicKey c = for_console.key->Public();
    protocol::PublicKey m = machine.key->Public();
    // The statement takes the org, the console key and the nonce, while the machine key signs it.
    // The refusal cases can therefore vary one of these and keep the signature itself well formed.
    std::string stmt = protocol::JoinProofStatement(of_org, c.Alg, c.Raw, nonce);
    return {.kid = m.Kid(),
            .alg = m.Alg,
            .pub = B64UrlEncode(m.Raw),
            .sig = B64UrlEncode(*machine.key->Sign(AsBytes(stmt)))};
  }
  ComputerLinkInput Input(const DeviceKey& machine) {
    // A fresh nonce for each input makes two inputs of the same keys differ, as two separate
    // requests would.
    std::string nonce = B64UrlEncode(RandomBytes(16));
    return {.nonce = nonce, .tech = Proof(machine, console, org, nonce)};
  }
  std::string Links() {
    // Puts the org's links into one text, such as "K>A same-machine link-step -" for console key K
    // and agent key A; the dash stands for a null join_id. Comparing the text before and after a
    // call shows whether a link was written.
    return Value(fmt::format(
        "SELECT coalesce(string_agg(admin_kid || '>' || tech_kid || ' ' || link || ' ' || source "
        "|| ' ' || coalesce(join_id, '-'), '; '), '') FROM computer_links WHERE org_id = '{}'",
        org));
  }
  // Counts the other trace a new link leaves. A call that writes no link must not add to it.
  int64_t LinkLines() {
    return Count(fmt::format("FROM audit WHERE org_id = '{}' AND verb = 'computer.link'", org));
  }

  std::string org, user;
  // The two keys use different algorithms, so the proof names es256 for the console key while
  // ed25519 signs it.
  DeviceKey console = access.Device("es256");
  DeviceKey agent = access.Device("ed25519");
};

// A new link is written as the link step's, with its audit line; the same
// call again answers that the link stands and writes nothing more.
TEST_F(ComputerLinkTest, LinksOnceThenAnswersTheStandingLink) {
  auto got = LinkComputer(core, ctx, ParsedOrg(org), ParsedPerson(user), ParsedKey(console.kid),
                          Input(agent));
  ASSERT_TRUE(got) << got.error().text();
  // Comparing the JSON text also pins the member names and their order: the field new_ goes out as
  // "new".
  EXPECT_EQ(json::Marshal(*got),
            fmt::format(R"({{"tech_kid":"{}","link":"same-machine","new":true}})", agent.kid));
  EXPECT_EQ(Links(), console.kid + ">" + agent.kid + " same-machine link-step -");
  // The members come in the order PostgreSQL's jsonb keeps, shorter names first, and not in
  // linkDetail's own: via (3 letters), link (4), admin_key (9).
  EXPECT_EQ(LastAudit(ParsedOrg(org), "actor || ' ' || subject || ' ' || detail::text"),
            fmt::format(R"(user:{} {} {{"via": "link-step", "link": "same-machine", )"
                        R"("admin_key": "{}"}})",
                        user, agent.kid, console.kid));

  // This input has its own nonce and proof, so the repeat is a new request for the same keys and
  // not the first one sent twice.
  auto again = LinkComputer(core, ctx, ParsedOrg(org), ParsedPerson(user), ParsedKey(console.kid),
                            Input(agent));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->new_);
  EXPECT_EQ(again->link, "same-machine");
  // Still one line after two calls: the second returned before reaching the audit.
  EXPECT_EQ(LinkLines(), 1);
}

// A computer linked at its join answers that join's link kind.
TEST_F(ComputerLinkTest, AComputerLinkedAtItsJoinKeepsThatLink) {
  // The row stands in the table before the call, with a kind and a source that the link step
  // itself doesn't write, so the answer shows where its link text came from.
  Sql(fmt::format(
      "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, join_id) "
      "VALUES ('{}', '{}', '{}', '{}', 'tpm', 'join', 'join_1')",
      org, user, console.kid, agent.kid));
  auto got = LinkComputer(core, ctx, ParsedOrg(org), ParsedPerson(user), ParsedKey(console.kid),
                          Input(agent));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_FALSE(got->new_);
  // The call tried to insert same-machine, yet the stored kind is what it answers.
  EXPECT_EQ(got->link, "tpm");
  EXPECT_EQ(got->tech_kid, agent.kid);
  // The row was put in by plain SQL, so a line here could come from nothing but the call.
  EXPECT_EQ(LinkLines(), 0);
}

// Two link calls for one computer at once: the table's keys let one write,
// and the other answers the standing link; one audit line in all.
TEST_F(ComputerLinkTest, OfTwoConcurrentLinksOneWrites) {
  // Both inputs are made before the threads start, which leaves the threads with nothing but the
  // call under test.
  ComputerLinkInput first = Input(agent), second = Input(agent);
  Result<ComputerLinkResult> a, b;
  // Neither thread goes on until both have arrived, which brings the calls close together. Which
  // one wins is still open, so the checks below don't name it.
  std::barrier go(2);
  std::thread ta([&] {
    go.arrive_and_wait();
    a = LinkComputer(core, ctx, ParsedOrg(org), ParsedPerson(user), ParsedKey(console.kid), first);
  });
  std::thread tb([&] {
    go.arrive_and_wait();
    b = LinkComputer(core, ctx, ParsedOrg(org), ParsedPerson(user), ParsedKey(console.kid), second);
  });
  // Each thread writes its own result, and these may be read here once both threads have ended.
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  // One true and one false pass in either order; two new links or none fail.
  EXPECT_NE(a->new_, b->new_);
  EXPECT_EQ(a->link, "same-machine");
  EXPECT_EQ(b->link, "same-machine");
  EXPECT_EQ(LinkLines(), 1);
}

// Every refusal, each from an otherwise good call; none writes a link.
TEST_F(ComputerLinkTest, RefusalsWriteNothing) {
  OrgID other_org = SeedOrg();
  // A person of another home org, and a visiting account whose home is on
  // another controller, each with the computer's rows here.
  std::string outsider = SeedUser(other_org).Text();
  // This account differs from the outsider in having a home_sub as well as a foreign home_org;
  // LinkComputer looks at both.
  std::string visitor = NewID("usr");
  Sql(fmt::format(
      "INSERT INTO users (id, display_name, home_org, ident, home_sub) VALUES ('{}', 'Visitor', "
      "'org_far', 'visitor@far.example', 'usr_far')",
      visitor));
  // edit runs after the good state is set and before the call, and may change the input, the
  // database or both. want is the refusal's text without its common prefix.
  struct Case {
    std::string name;
    std::function<void(ComputerLinkInput&)> edit;
    std::string want;
    std::string as;  // the caller, when not the fixture's person
  };
  // Several cases share a text because LinkComputer gives one refusal for several causes, such as
  // a pending, a foreign and a missing admin device.
  std::vector<Case> cases{
      {"no nonce", [](ComputerLinkInput& in) { in.nonce.clear(); },
       "the link needs its request's own nonce: the agent's proof is made over it"},
      {"proof over another request's nonce",
       [](ComputerLinkInput& in) { in.nonce = B64UrlEncode(RandomBytes(16)); },
       "the Korvel service's link proof doesn't check out"},
      {"proof for another org",
       [&](ComputerLinkInput& in) { in.tech = Proof(agent, console, other_org, in.nonce); },
       "the Korvel service's link proof doesn't check out"},
      {"agent key is the console key",
       [&](ComputerLinkInput& in) { in.tech = Proof(console, console, org, in.nonce); },
       "the link's machine key is its console key"},
      {"agent key malformed", [](ComputerLinkInput& in) { in.tech.pub = "***"; },
       "the link's machine key is malformed"},
      {"agent key with another key's id",
       [](ComputerLinkInput& in) { in.tech.kid = testing::AccessPart::Device("ed25519").kid; },
       "the link's machine key is malformed"},
      {"pending admin device",
       [&](ComputerLinkInput&) {
         Sql(fmt::format("UPDATE admin_devices SET status = 'pending' WHERE kid = '{}'",
                         console.kid));
       },
       "this key isn't your approved admin key here: link the computer from your approved one"},
      {"another person's admin device",
       [&](ComputerLinkInput&) {
         // The status stays approved and just the person changes, so a check of the status alone
         // would let this through.
         Sql(fmt::format("UPDATE admin_devices SET user_id = '{}' WHERE kid = '{}'",
                         SeedUser(ParsedHome(org)).Text(), console.kid));
       },
       "this key isn't your approved admin key here: link the computer from your approved one"},
      {"no admin device",
       [&](ComputerLinkInput&) {
         Sql(fmt::format("DELETE FROM admin_devices WHERE kid = '{}'", console.kid));
       },
       "this key isn't your approved admin key here: link the computer from your approved one"},
      {"agent not registered",
       [&](ComputerLinkInput& in) {
         // The proof by the fresh key is valid, so the call gets past it and fails on the missing
         // tech device row.
         DeviceKey fresh = access.Device("ed25519");
         in.tech = Proof(fresh, console, org, in.nonce);
       },
       "this computer's agent isn't registered for you here: run `korvel tech register` at home "
       "first"},
      {"agent revoked",
       [&](ComputerLinkInput&) {
         Sql(fmt::format("UPDATE tech_devices SET status = 'revoked' WHERE kid = '{}'", agent.kid));
       },
       "this computer's agent isn't registered for you here: run `korvel tech register` at home "
       "first"},
      {"agent registered for another person",
       [&](ComputerLinkInput&) {
         // The row stays pending, a status that would pass; it is refused because it no longer
         // belongs to the caller.
         Sql(fmt::format("UPDATE tech_devices SET user_id = '{}' WHERE kid = '{}'",
                         SeedUser(ParsedHome(org)).Text(), agent.kid));
       },
       "this computer's agent isn't registered for you here: run `korvel tech register` at home "
       "first"},
      {"console key linked to another agent",
       [&](ComputerLinkInput&) {
         // Here the read by console key finds a link, but one that names another tech key.
         DeviceKey before = access.Device("ed25519");
         Key(before);
         Sql(fmt::format(
             "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source, "
             "join_id) VALUES ('{}', '{}', '{}', '{}', 'same-machine', 'join', 'join_1')",
             org, user, console.kid, before.kid));
       },
       "one of these keys is linked to another computer already"},
      {"agent linked to another console key",
       [&](ComputerLinkInput&) {
         // Here the taken key is the agent's, so the read by console key finds no link at all.
         DeviceKey before = access.Device("es256");
         Key(before);
         Sql(fmt::format(
             "INSERT INTO computer_links (org_id, user_id, admin_kid, tech_kid, link, source) "
             "VALUES ('{}', '{}', '{}', '{}', 'same-machine', 'link-step')",
             org, user, before.kid, agent.kid));
       },
       "one of these keys is linked to another computer already"},
      {"home is another org", [](ComputerLinkInput&) {},
       "a computer is linked only in your home org", outsider},
      {"visiting from another controller", [](ComputerLinkInput&) {},
       "a computer is linked only in your home org", visitor},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case starts from the good state of SetUp.
    Sql(fmt::format("DELETE FROM computer_links WHERE org_id = '{}'", org));
    // The device rows are deleted and made anew because a case may have changed their status or
    // person, or removed them.
    Sql(fmt::format("DELETE FROM admin_devices WHERE kid = '{}'", console.kid));
    AdminDevice(ParsedOrg(org), ParsedKey(console.kid), ParsedPerson(user), "approved");
    Sql(fmt::format("DELETE FROM tech_devices WHERE kid = '{}'", agent.kid));
    TechDevice(agent.kid, user, "pending");
    ComputerLinkInput in = Input(agent);
    tc.edit(in);
    // Taken after the edit, since two of the cases insert a link of their own, which the call must
    // leave as it is.
    std::string before = Links();
    // The outsider and the visitor come with the fixture's console key; their home is refused
    // before that key is looked up.
    auto got = LinkComputer(core, ctx, ParsedOrg(org), ParsedPerson(tc.as.empty() ? user : tc.as),
                            ParsedKey(console.kid), in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "refused by policy: " + tc.want);
    EXPECT_EQ(Links(), before);
  }
  // The loop doesn't clear the audit table, so one check at the end catches a line written by an
  // earlier case.
  EXPECT_EQ(LinkLines(), 0);
}

}  // namespace
}  // namespace korvel::core
