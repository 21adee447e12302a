/*
 * Runs Signup against an in-process control and a software passkey, then checks the request that
 * was sent, the challenge the authenticator was given and the profile left on disk. SetUp seeds a
 * profile and a default answer; a test adjusts the options or the answer, calls Run, and reads
 * back through control, passkey and Reload. Callbacks handed to Signup only record into the
 * fixture's fields, so a test can also show that a step did not happen. Expected challenges and
 * hashes are recomputed from the nonce in the sent body, because Signup picks the nonce when the
 * options give none.
 */
#include "cliprofile/signup.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <thread>

#include "cliprofile/labels.h"
#include "cliprofile/test_flows.h"
#include "protocol/codes.h"
#include "protocol/envelope.h"

namespace korvel::cliprofile {
namespace signup_test {

using adminclient::Response;
using testing::Sent;

class CliprofileSignup : public testing::Flows {
 protected:
  void SetUp() override {
    Flows::SetUp();
    path = Path("p.json");
    Seed(path);
    // The kid of the key in the saved profile. The register challenge, the join challenge and the
    // Owner-binding hash are each recomputed with it.
    kid = Reload(path).Client()->Key->Public().Kid();
    Answer(R"({"session":"s-1","user":"usr_1","role":"admin"})");
  }
  // Sets the answer for requests from now on. The lambda copies result and ok, since it runs when
  // a request arrives, after this method has returned.
  void Answer(std::string result, bool ok = true) {
    control.Answer([=](const Sent&) { return Response{.ok = ok, .result = ResultOf(result)}; });
  }
  // An invite sign-up that succeeds as it stands. OrgName captures this, so the options must not
  // outlive the fixture.
  SignupOptions Opts() {
    SignupOptions o{.Invite = "ABCD-EFGH-JKLM", .Name = "Ann", .DeviceName = "desk"};
    o.OrgName = [this](const Context&, const net::HttpClient*, std::string_view api,
                       std::string_view aud, std::string_view org, Time) {
      // Keeps the org asked for, so a test can tell a lookup from a label that needed none.
      names_asked.push_back(std::string(org));
      return std::string("Acme Corp");
    };
    return o;
  }
  Result<SignupResult> Run(const SignupOptions& o) { return RunIn(ctx, o); }
  // Takes the context apart from ctx so that a test can pass one that is already cancelled.
  Result<SignupResult> RunIn(const Context& in, const SignupOptions& o) {
    return Signup(
        in, path, [this] { notices++; }, nullptr,
        [this](const std::string& h, const std::string& aud) {
          // One string shows both arguments, as in "acme@ctl_1".
          register_notes.push_back(h + "@" + aud);
        },
        o);
  }
  // Text that doesn't parse, or isn't an object, gives an empty object, so a wrong shape shows up
  // as a missing member.
  static boost::json::object Object(const json::RawJson& raw) {
    Result<boost::json::value> v = json::Parse(raw.text);
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }
  // Needs at least one request sent, since back() on an empty list is undefined. A request without
  // ctr makes stoull throw, which fails the test.
  uint64_t SentCtr() { return std::stoull(control.All().back().Member("ctr")); }

  std::string path, kid;
  int notices = 0;
  std::vector<std::string> names_asked, register_notes;
};

TEST_F(CliprofileSignup, AnInviteSignUpRegistersAPasskeyOverTheNonce) {
  Result<SignupResult> r = Run(Opts());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Resp.ok);
  EXPECT_FALSE(r->V2);
  EXPECT_FALSE(r->OwnerNote);
  EXPECT_EQ(r->OrgLabel, "Acme Corp");
  // The seeded profile's org is looked up exactly once.
  EXPECT_EQ(names_asked, std::vector<std::string>{"org_a"});
  std::vector<Sent> all = control.All();
  ASSERT_EQ(all.size(), 1u);
  const Sent& s = all[0];
  EXPECT_EQ(s.path, "/v1/admin/auth/signup");
  // Member gives raw JSON text, so a string is compared with its quotes.
  EXPECT_EQ(s.Member("invite"), R"("ABCD-EFGH-JKLM")");
  EXPECT_EQ(s.Member("display_name"), R"("Ann")");
  EXPECT_EQ(s.Member("device_name"), R"("desk")");
  EXPECT_EQ(s.Member("key_kind"), R"("software")");
  // Members of the other kinds of sign-up must be left out altogether, not sent as null or empty.
  for (const char* absent : {"v", "shown", "tech", "new_org", "accepted", "sso"})
    EXPECT_FALSE(s.Has(absent)) << absent;
  // In a plain invite sign-up the challenge is the nonce's own bytes; a new org and a version two
  // join use a digest instead.
  EXPECT_EQ(B64UrlEncode(passkey->last_challenge), adminclient::Str(s.body, "nonce"));
  EXPECT_EQ(passkey->last_user.name, PasskeyLabel("Ann", "Acme Corp", false));
  EXPECT_EQ(passkey->last_user.display_name, passkey->last_user.name);
  // The user handle is 16 raw bytes and travels in standard base64, while the nonce travels in
  // base64url.
  EXPECT_EQ(passkey->last_user.id.size(), 16u);
  EXPECT_EQ(s.Member("user_handle"), "\"" + StdB64Encode(passkey->last_user.id) + "\"");
  EXPECT_EQ(notices, 1);

  Profile p = Reload(path);
  EXPECT_EQ(p.session, "s-1");
  EXPECT_EQ(p.PasskeyID, passkey->soft.credential_id());
  // The saved counter is the one the request carried.
  EXPECT_EQ(p.Ctr, SentCtr());
}

TEST_F(CliprofileSignup, RefusalsBeforeAnythingIsSentOrPrompted) {
  SignupOptions ready = Opts();
  // A ready registration is already bound to some nonce, so it is refused when Nonce is empty.
  ready.Registration = [] { return Result<json::RawJson>(json::RawJson{"{}"}); };
  // Invite is still set from Opts, so this case also shows that the missing clickwrap is reported
  // before the clash with the invite.
  SignupOptions no_terms = Opts();
  no_terms.NewOrg = protocol::NewOrgReq{.handle = "acme"};
  SignupOptions with_invite = no_terms;
  // With Terms present the same options get one check further and meet the invite refusal. The
  // empty list is never sent.
  with_invite.Terms = [](const Context&, adminclient::Client&) {
    return Result<std::vector<protocol::Acceptance>>(std::vector<protocol::Acceptance>{});
  };
  SignupOptions mismatch = Opts();
  Result<protocol::InviteLink> link = protocol::ParseInviteLink(
      "korvel://invite?u=https://api.example.com&d=ctl_1&o=org_a&c=WXYZWXYZWXYZ&r=admin&n=Ann");
  ASSERT_TRUE(link) << link.error().text();
  // The link carries WXYZWXYZWXYZ while Invite holds ABCD-EFGH-JKLM.
  mismatch.Link = *link;
  struct Case {
    SignupOptions opts;
    std::string want;
  } cases[] = {
      {ready, "--nonce is required: the proof must be bound to it (korvel nonce)"},
      {no_terms, "a new org's sign-up needs its clickwrap: the texts the person agreed to"},
      {with_invite, "--new-org makes a new org: it takes no --invite"},
      {mismatch, "the join's link and its invite code differ"},
  };
  for (const Case& c : cases) {
    Result<SignupResult> r = Run(c.opts);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Checked once after the loop: both tallies run over all the cases, so a prompt or request in
  // one of them would show here.
  EXPECT_EQ(passkey->registers, 0);
  EXPECT_TRUE(control.All().empty());

  // A refused clickwrap is a RefusedError around the clickwrap's own error.
  SignupOptions refused = Opts();
  // Without this the invite refusal could stand in for the one under test.
  refused.Invite.clear();
  refused.NewOrg = protocol::NewOrgReq{.handle = "acme"};
  const Error declined = Error::New("the terms weren't accepted");
  refused.Terms = [&](const Context&, adminclient::Client&) {
    return Result<std::vector<protocol::Acceptance>>(std::unexpected(declined));
  };
  Result<SignupResult> r = Run(refused);
  ASSERT_FALSE(r);
  EXPECT_NE(As<RefusedError>(r.error()), nullptr);
  // The wrapper keeps the inner error findable by Is and leaves its text unchanged, so a caller
  // can match either the kind or the cause.
  EXPECT_TRUE(Is(r.error(), declined));
  EXPECT_EQ(r.error().text(), "the terms weren't accepted");
}

TEST_F(CliprofileSignup, ANewOrgRegistersOverItsRegisterChallengeAndTakesItsId) {
  // The pending object makes this an answer that gets an Owner-binding hash, and org gives the id
  // the profile must take.
  Answer(R"({"org":"org_new","user":"usr_1","role":"owner","pending":{"approval":"a1"}})");
  SignupOptions o = Opts();
  o.Invite.clear();
  o.NewOrg = protocol::NewOrgReq{
      .handle = "acme", .display_name = "Acme", .name = "Ann", .ident = "ann@x", .register_ = true};
  o.Terms = [](const Context&, adminclient::Client&) {
    return Result<std::vector<protocol::Acceptance>>(
        std::vector<protocol::Acceptance>{{"terms", "1", "abc", 5}});
  };
  Profile before = Reload(path);
  // The profile starts with no org, which is why the binding body below is built with an empty
  // one.
  before.Org.clear();
  ASSERT_TRUE(before.Save(path));
  Result<SignupResult> r = Run(o);
  ASSERT_TRUE(r) << r.error().text();
  const Sent s = control.All().back();
  const std::string nonce = adminclient::Str(s.body, "nonce");
  // The digest ties the nonce to the controller, the handle, the display name and the console key,
  // so the passkey signs for this org request and no other.
  Digest want = protocol::NewOrgRegisterChallenge(nonce, "ctl_1", "acme", "Acme", kid);
  EXPECT_EQ(passkey->last_challenge, Bytes(want.begin(), want.end()));
  // The note callback runs once, with the handle and the profile's aud.
  EXPECT_EQ(register_notes, std::vector<std::string>{"acme@ctl_1"});
  EXPECT_FALSE(s.Has("invite"));
  // The C++ field register_ goes out as "register", since the plain word is a keyword.
  EXPECT_EQ(
      s.Member("new_org"),
      R"({"handle":"acme","display_name":"Acme","name":"Ann","ident":"ann@x","register":true})");
  EXPECT_EQ(s.Member("accepted"), R"([{"doc":"terms","version":"1","sha256":"abc","at":5}])");
  EXPECT_EQ(r->OrgLabel, "Acme");
  EXPECT_EQ(passkey->last_user.name, PasskeyLabel("Ann", "Acme", true));
  // The label comes from the request's own display name, so no lookup is made.
  EXPECT_TRUE(names_asked.empty());
  EXPECT_TRUE(r->OwnerNote);

  // The Owner-binding hash is over the org as it stood before the answer.
  Result<RegisteredCredential> cred =
      RegistrationCredential(json::RawJson{s.Member("registration")});
  ASSERT_TRUE(cred) << cred.error().text();
  // The credential is parsed back out of the registration that was sent, so the hash below covers
  // what control received.
  EXPECT_EQ(cred->id, passkey->soft.credential_id());
  EXPECT_EQ(cred->public_key, passkey->soft.CoseKey());
  boost::json::object res = Object(r->Resp.result);
  EXPECT_EQ(res["owner_bind_hash"].as_string(),
            protocol::BodyHash(OwnerBody("", "usr_1", cred->id, kid, cred->public_key)));
  Profile p = Reload(path);
  EXPECT_EQ(p.Org, "org_new");
  EXPECT_EQ(p.PasskeyID, cred->id);
}

TEST_F(CliprofileSignup, OwnerBindingBodyAndHash) {
  const Bytes id = {1, 2, 3}, pub = {4, 5};
  // The bytes 1, 2, 3 become AQID and 4, 5 become BAU=, which is padded standard base64. The body
  // is hashed as text, so member order and padding are part of the contract.
  EXPECT_EQ(
      OwnerBody("org_a", "usr_1", id, "kabc", pub),
      R"({"pv":1,"org":"org_a","user":"usr_1","credential_id":"AQID","public_key":"BAU=","admin_kid":"kabc"})");
  // An empty kid drops admin_kid, but an empty user stays as "". Treating the two alike would
  // change the hash.
  EXPECT_EQ(OwnerBody("org_a", "", id, "", pub),
            R"({"pv":1,"org":"org_a","user":"","credential_id":"AQID","public_key":"BAU="})");

  auth::testing::SoftAuthenticator soft;
  // One registration serves all the cases; OwnerBindHash takes the credential id and the public
  // key from it.
  const json::RawJson reg{soft.Register(Bytes(16, 1))};
  // Only a result whose pending is an object gets a hash. A null or absent pending, or a result
  // that is a bare string, is left alone and still counts as success. A user that isn't a string,
  // such as 42, is hashed as empty.
  struct Case {
    std::string result;
    std::string user;  // in the hash; "-" no hash added
  } cases[] = {
      {R"({"pending":{"id":"a"},"user":"usr_9"})", "usr_9"},
      {R"({"pending":{"id":"a"},"user":42})", ""},
      {R"({"pending":null,"user":"usr_9"})", "-"},
      {R"({"user":"usr_9"})", "-"},
      {R"("pending")", "-"},
  };
  for (const Case& c : cases) {
    Response resp{.result = json::RawJson{c.result}};
    ASSERT_TRUE(OwnerBindHash(resp, reg, "kabc", "org_a")) << c.result;
    boost::json::object o = Object(resp.result);
    if (c.user == "-") {
      EXPECT_FALSE(o.contains("owner_bind_hash")) << c.result;
      continue;
    }
    EXPECT_EQ(o["owner_bind_hash"].as_string(),
              protocol::BodyHash(
                  OwnerBody("org_a", c.user, soft.credential_id(), "kabc", soft.CoseKey())))
        << c.result;
  }
  // An empty pending object still counts as pending, so the registration is parsed and its broken
  // JSON is reported.
  Response pending{.result = json::RawJson{R"({"pending":{}})"}};
  Status bad = OwnerBindHash(pending, json::RawJson{"{"}, "k", "o");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("auth refused: passkey_malformed: "))
      << bad.error().text();
}

TEST_F(CliprofileSignup, ARefusedAnswerComesBackAndKeepsOnlyTheCounter) {
  // The session is there to show that a refused answer's members are not saved.
  Answer(R"({"session":"s-x"})", false);
  Result<SignupResult> r = Run(Opts());
  // A refusal by control is a result with Resp.ok false, not an error; errors are for a sign-up
  // that got no usable answer.
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Resp.ok);
  Profile p = Reload(path);
  EXPECT_TRUE(p.session.empty());
  EXPECT_TRUE(p.PasskeyID.empty());
  EXPECT_EQ(p.Ctr, SentCtr());

  // A pending Owner binding over a registration that doesn't parse fails
  // after the request went out: the counter is still kept.
  Answer(R"({"pending":{"approval":"a"},"user":"usr_1"})", false);
  SignupOptions o = Opts();
  // Registration needs a nonce beside it, or Signup refuses before sending.
  o.Nonce = adminclient::NewNonce();
  // Valid JSON but not a whole registration, so it gets as far as the request and fails only when
  // the binding hash is made.
  o.Registration = [] { return Result<json::RawJson>(json::RawJson{R"({"id":"x"})"}); };
  Result<SignupResult> bad = Run(o);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("auth refused: passkey_malformed: "));
  EXPECT_EQ(Reload(path).Ctr, SentCtr());
}

// A listener that takes each connection and closes it unanswered.
class HangUp {
 public:
  // The port is left at zero, so the kernel picks a free one and getsockname reads it back.
  HangUp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n), 0);
    port_ = ntohs(a.sin_port);
    // Copies the descriptor and touches no member, so the thread shares no state with the object.
    // It reads once before closing, so that the client gets to send its request before the
    // connection drops.
    thread_ = std::thread([fd = fd_] {
      for (;;) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The way out of the loop: accept4 fails once the destructor has shut the listener down.
        if (c < 0) return;
        char buf[4096];
        (void)!::read(c, buf, sizeof buf);
        ::close(c);
      }
    });
  }
  // On Linux the shutdown wakes the blocked accept4. The close comes after the join, or the
  // descriptor number could be reused while the thread still accepts on it.
  ~HangUp() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string URL() const { return "http://localhost:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// A sign-up control refused on its checks takes its new passkey away
// again, as does one whose request never went out (stopped before, or
// nothing listening); one control may hold keeps it: taken, pending, a busy
// store, an error after the commit, a request sent and never answered (a
// SentError).
TEST_F(CliprofileSignup, OnlyASignUpNobodyHoldsTakesItsPasskeyAway) {
  // Wraps the fixture's own passkey, so passkey->registers goes on counting while the wrapper
  // lists the deletions.
  auto deleting = std::make_shared<testing::DeletingAuthenticator>(passkey);
  SignupOptions o = Opts();
  o.Authenticator = [deleting]() -> Result<std::shared_ptr<signin::Authenticator>> {
    return deleting;
  };
  // Cancelled before any case runs; only the last case uses it.
  auto [stopped, stop] = ctx.WithCancel();
  stop();
  HangUp hang_up;
  // The fake control's address, put back for each case that names none, since the cases share one
  // saved profile.
  const std::string api = Reload(path).API;
  // The code alone doesn't decide: two cases carry "refused", but the one saying the org's first
  // Owner wasn't bound comes after the commit and keeps its passkey. "conflict" deletes;
  // "pending", "busy" and "error" keep.
  struct Case {
    std::string what;
    Response answer;
    bool gone;          // the new passkey was deleted
    bool held = false;  // a SentError: control may hold it
    std::string at;     // the profile's API; empty: the fake control's
    Context in = Context::Background();
  } cases[] = {
      {"refused", {.ok = false, .error = "refused by policy: no", .code = "refused"}, true},
      {"identifier taken", {.ok = false, .error = "taken", .code = "conflict"}, true},
      {"an Owner's bind refused after the commit",
       {.ok = false,
        .error = "refused by policy: the org's first Owner wasn't bound: signer: no",
        .code = "refused"},
       false},
      {"taken", {.ok = true, .result = ResultOf(R"({"user":"usr_1"})")}, false},
      {"pending",
       {.ok = false,
        .result = ResultOf(R"({"pending":{"approval":"a"},"user":"usr_1"})"),
        .error = "the Owner binding needs its approval",
        .code = "pending"},
       false},
      {"busy", {.ok = false, .error = "database unavailable", .code = "busy"}, false},
      {"error after the commit", {.ok = false, .error = "signer: down", .code = "error"}, false},
      {"sent, never answered", {}, false, true, hang_up.URL()},
      {"nothing listens", {}, true, false, "http://localhost:1"},
      {"stopped before sending", {}, true, false, "", stopped},
  };
  for (const Case& c : cases) {
    Profile p = Reload(path);
    p.API = c.at.empty() ? api : c.at;
    ASSERT_TRUE(p.Save(path));
    control.Answer([&](const Sent&) { return c.answer; });
    deleting->deleted.clear();
    // Requests and registrations add up over the cases, so each case is measured from these two
    // starting counts.
    const size_t sent = control.All().size();
    const int made = passkey->registers;
    Result<SignupResult> r = RunIn(c.in, o);
    // Holds even for the stopped context and the dead address: the passkey is made before the send
    // fails, which is why there is something to take away.
    EXPECT_EQ(passkey->registers, made + 1) << c.what;
    EXPECT_EQ(deleting->deleted.size(), c.gone ? 1u : 0u) << c.what;
    // True when the fake control is the target and the context is still live. The "refused" case
    // then expects one more request and a result; "sent, never answered" goes to HangUp, so the
    // count here stays put and an error comes back.
    const bool answered = c.at.empty() && c.in.Err();
    EXPECT_EQ(control.All().size(), sent + (answered ? 1 : 0)) << c.what;
    ASSERT_EQ(bool(r), answered) << c.what << ": " << (r ? "" : r.error().text());
    if (r) {
      // Refused tells the caller the same thing as the deletion: nobody holds this passkey.
      EXPECT_EQ(r->Refused, c.gone) << c.what;
      EXPECT_EQ(r->Resp.error, c.answer.error) << c.what;
    } else {
      // Of the three failing cases only the one that reached HangUp is a SentError; the other two
      // never sent a request.
      EXPECT_EQ(As<SentError>(r.error()) != nullptr, c.held) << c.what << ": " << r.error().text();
    }
  }
}

TEST_F(CliprofileSignup, AReadyRegistrationAndAPlainOrgId) {
  Profile p = Reload(path);
  // Not in the form of an org id, for the label check at the end.
  p.Org = "acme-handle";
  ASSERT_TRUE(p.Save(path));
  auth::testing::SoftAuthenticator soft;
  SignupOptions o = Opts();
  o.Nonce = adminclient::NewNonce();
  // Made by a separate authenticator, so any use of the fixture's passkey would show in its count.
  o.Registration = [&] {
    return Result<json::RawJson>(json::RawJson{soft.Register(Bytes(16, 2))});
  };
  Result<SignupResult> r = Run(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(passkey->registers, 0);
  EXPECT_EQ(notices, 0);
  // Signup made no user handle of its own here, so it has none to send.
  EXPECT_FALSE(control.All().back().Has("user_handle"));
  // The caller's nonce is sent as given; a new one would not match the ready registration.
  EXPECT_EQ(adminclient::Str(control.All().back().body, "nonce"), o.Nonce);
  EXPECT_EQ(Reload(path).PasskeyID, soft.credential_id());

  // The label of an org named by something other than an org id is that
  // text itself, with no name lookup.
  EXPECT_EQ(SignupOrgLabel(ctx, Reload(path), std::nullopt, o.OrgName), "acme-handle");
  EXPECT_TRUE(names_asked.empty());
}

TEST_F(CliprofileSignup, SSOAndTheRefreshToken) {
  Profile p = Reload(path);
  // The sign-in settings come from the profile; the option only asks for them to be used.
  p.SSO = signin::SSO{"https://idp.example", "cid", "s"};
  ASSERT_TRUE(p.Save(path));
  SignupOptions o = Opts();
  o.SSO = true;
  // Stands in for a store that can't take the token.
  o.KeepRefresh = [](const std::string&, std::string_view) -> Status {
    return Fail("the token store is locked");
  };
  Result<SignupResult> r = Run(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(control.All().back().Member("sso"), R"({"id_token":"id.tok.en"})");
  // The browser sign-in gets the same nonce as the request, which ties the id token to this
  // sign-up.
  EXPECT_EQ(sso->last_nonce, adminclient::Str(control.All().back().body, "nonce"));
  // Losing the refresh token doesn't undo a sign-up that control has accepted: the error is
  // reported beside the result and the session is saved.
  ASSERT_TRUE(r->RefreshErr);
  EXPECT_EQ(r->RefreshErr->text(), "the token store is locked");
  EXPECT_EQ(Reload(path).session, "s-1");
}

TEST_F(CliprofileSignup, AJoinLinkThatNamesARoleIsAVersionTwoJoin) {
  Result<protocol::InviteLink> link = protocol::ParseInviteLink(
      "korvel://invite?u=https://api.example.com&d=ctl_1&o=org_a&c=ABCDEFGHJKLM&r=owner&n=Ann");
  ASSERT_TRUE(link) << link.error().text();
  SignupOptions o = Opts();
  o.Link = *link;
  o.NoTech = true;
  // Must agree with the link's code, or the sign-up is refused as a mismatch.
  o.Invite = link->Code;
  Result<SignupResult> r = Run(o);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->V2);
  // NoTech is recorded as a reason for skipping, and the request then has no tech member at all.
  EXPECT_EQ(r->Tech.skipped, "not_asked");
  const Sent s = control.All().back();
  EXPECT_EQ(s.Member("v"), "2");
  // Role and name are the link's r and n. The same values go into the challenge below, so what was
  // shown is also what was signed.
  EXPECT_EQ(s.Member("shown"), R"({"role":"owner","name":"Ann","approve":false})");
  EXPECT_FALSE(s.Has("tech"));
  protocol::JoinChallengeInput in{.nonce = adminclient::Str(s.body, "nonce"),
                                  .org = NamedOrg("org_a"),
                                  .controller = "ctl_1",
                                  .shown = {"owner", "Ann", false},
                                  .console_kid = kid};
  // The challenge holds the hash of the invite code, not the code.
  Digest code = *protocol::HashCode(link->Code);
  in.invite_code_hash.assign(code.begin(), code.end());
  Digest want = protocol::JoinChallenge(in);
  EXPECT_EQ(passkey->last_challenge, Bytes(want.begin(), want.end()));
  EXPECT_EQ(passkey->last_user.name, PasskeyLabel("Ann", "Acme Corp", true));

  // A link that names no role is an ordinary invite sign-up.
  Result<protocol::InviteLink> plain = protocol::ParseInviteLink(
      "korvel://invite?u=https://api.example.com&d=ctl_1&o=org_a&c=ABCDEFGHJKLM");
  ASSERT_TRUE(plain);
  o.Link = *plain;
  // Cleared so that the missing version below is due to the link alone.
  o.NoTech = false;
  Result<SignupResult> r2 = Run(o);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_FALSE(r2->V2);
  EXPECT_FALSE(control.All().back().Has("v"));
}

}  // namespace signup_test
}  // namespace korvel::cliprofile
