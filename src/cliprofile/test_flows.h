// Test-only: what the sign-in flow tests share: an in-test control that
// answers the auth routes as a test says and keeps what it was sent, a
// software passkey authenticator behind the passkey layer's interface, a
// scripted SSO sign-in, an in-memory refresh-token store and a fake TPM key
// store; all put back after each test.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "adminclient/client.h"
#include "auth/testing/authenticator.h"
#include "cliprofile/login.h"
#include "cliprofile/test_scratch.h"
#include "devkey/keystore.h"
#include "net/server.h"
#include "protocol/envelope.h"
#include "protocol/testing/signers.h"

namespace korvel::cliprofile::testing {

// One request the control saw: its route and the signed body's members.
struct Sent {
  std::string path;
  adminclient::Args body;
  // Gives the member's raw JSON text, so a string keeps its quotes. A missing member gives an
  // empty string; Has tells whether it was sent.
  std::string Member(std::string_view name) const {
    auto it = body.find(name);
    return it == body.end() ? "" : it->second.text;
  }
  bool Has(std::string_view name) const { return body.contains(name); }
};

// The server's handler and the test both reach answer_ and sent_, so each access holds mu_.
class FakeControl {
 public:
  using Answerer = std::function<adminclient::Response(const Sent&)>;
  FakeControl()
      : server_(net::ServerOptions{}, [this](const net::Request& r) { return Handle(r); }) {
    // Port 0 asks for any free port, so tests running side by side don't collide.
    Result<uint16_t> port = server_.ListenTcp("127.0.0.1:0");
    EXPECT_TRUE(port);
    port_ = port.value_or(0);
  }
  // localhost, so the passkey relying party is a name, not an address.
  std::string URL() const { return "http://localhost:" + std::to_string(port_); }
  // The answerer runs with mu_ held, so it must not call Answer or All on this control: the mutex
  // isn't recursive and the call would deadlock.
  void Answer(Answerer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }
  // Returns a copy, which later requests don't change. Store it before keeping a reference to an
  // element.
  std::vector<Sent> All() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  // A request whose envelope or body doesn't parse is still recorded, with an empty body, so the
  // count of requests stays right.
  net::Response Handle(const net::Request& r) {
    Sent s{.path = r.path};
    Result<protocol::Envelope> env = protocol::ParseEnvelope(r.body, 64 * 1024);
    if (env)
      if (Result<Bytes> body = env->Body(); body) (void)json::Unmarshal(AsText(*body), &s.body);
    // Held over both the recording and the answer, so requests are answered in the order they are
    // listed.
    std::lock_guard lock(mu_);
    sent_.push_back(s);
    // With no answerer set, a request gets a bare success.
    adminclient::Response resp = answer_ ? answer_(s) : adminclient::Response{.ok = true};
    // The HTTP status is 200 even for a refusal; the refusal travels in the response's ok, error
    // and code.
    return net::MakeResponse(200, "application/json", json::Marshal(resp));
  }
  std::mutex mu_;
  Answerer answer_;
  std::vector<Sent> sent_;
  // Declared after the state its handler uses, so it is built after that state and destroyed
  // before it.
  net::HttpServer server_;
  uint16_t port_ = 0;
};

// Sign-in steps a test sets one by one; a step left unset is the system's.
class TestSignIn final : public SystemSignIn {
 public:
  AuthenticatorSource authenticator;
  SSOConstructor sso;
  std::function<Status(const std::string& file, std::string_view token)> save_refresh;
  std::function<Result<std::string>(const std::string& file)> load_refresh;

  // Each override looks at its field when called, so a test can replace a step after the object
  // has been installed.
  Result<std::shared_ptr<signin::Authenticator>> Authenticator() const override {
    return authenticator ? authenticator() : SystemSignIn::Authenticator();
  }
  SSOSignIn SSO(const std::string& issuer, const std::string& client_id, const std::string& scope,
                const std::string& hint) const override {
    return sso ? sso(issuer, client_id, scope, hint)
               : SystemSignIn::SSO(issuer, client_id, scope, hint);
  }
  Status SaveRefresh(const std::string& file, std::string_view token) const override {
    return save_refresh ? save_refresh(file, token) : SystemSignIn::SaveRefresh(file, token);
  }
  Result<std::string> LoadRefresh(const std::string& file) const override {
    return load_refresh ? load_refresh(file) : SystemSignIn::LoadRefresh(file);
  }
};

// A software passkey behind the passkey layer, keeping what it was asked.
class FakeAuthenticator final : public signin::Authenticator {
 public:
  // Records the call before looking at fail, so a refused prompt is still counted.
  Result<json::RawJson> Assert(const signin::RP& rp, std::span<const uint8_t> challenge,
                               const std::vector<Bytes>& allow) override {
    asserts++;
    last_rp = rp;
    last_challenge.assign(challenge.begin(), challenge.end());
    last_allow = allow;
    if (fail) return Fail(*fail);
    // A discoverable passkey answers with the user handle it was made for.
    return json::RawJson{
        soft.Assert(challenge, {.origin = rp.origin}, {.rp_id = rp.id, .user_handle = handle})};
  }
  Result<json::RawJson> Register(const signin::RP& rp, const signin::User& user,
                                 std::span<const uint8_t> challenge) override {
    registers++;
    last_rp = rp;
    last_user = user;
    // Kept for later Assert calls, which answer with it. It is set before the fail check, so a
    // failed registration changes it too.
    handle = user.id;
    last_challenge.assign(challenge.begin(), challenge.end());
    if (fail) return Fail(*fail);
    return json::RawJson{soft.Register(challenge, {.origin = rp.origin}, {.rp_id = rp.id})};
  }
  // The source shares ownership of self, so the authenticator lives as long as any copy of the
  // source.
  AuthenticatorSource Source(std::shared_ptr<FakeAuthenticator> self) {
    return [self]() -> Result<std::shared_ptr<signin::Authenticator>> { return self; };
  }

  auth::testing::SoftAuthenticator soft;
  // While set, both Assert and Register fail with this error.
  std::optional<Error> fail;
  int asserts = 0, registers = 0;
  signin::RP last_rp;
  Bytes last_challenge;
  std::vector<Bytes> last_allow;
  signin::User last_user;
  Bytes handle;
};

// An authenticator that can delete the passkeys it made (or refuse to).
class DeletingAuthenticator final : public signin::Authenticator, public signin::Deleter {
 public:
  explicit DeletingAuthenticator(std::shared_ptr<FakeAuthenticator> inner)
      : inner_(std::move(inner)) {}
  Result<json::RawJson> Assert(const signin::RP& rp, std::span<const uint8_t> challenge,
                               const std::vector<Bytes>& allow) override {
    return inner_->Assert(rp, challenge, allow);
  }
  Result<json::RawJson> Register(const signin::RP& rp, const signin::User& user,
                                 std::span<const uint8_t> challenge) override {
    return inner_->Register(rp, user, challenge);
  }
  // Only notes the id; the inner authenticator keeps its key and can still answer. A refused
  // delete is not listed.
  Status Delete(std::span<const uint8_t> id) override {
    if (refuse) return Fail("access denied");
    deleted.emplace_back(id.begin(), id.end());
    return Ok();
  }
  bool refuse = false;
  std::vector<Bytes> deleted;

 private:
  std::shared_ptr<FakeAuthenticator> inner_;
};

// A scripted browser sign-in and refresh.
class FakeSSO final : public signin::SSOFlow {
 public:
  Result<signin::Tokens> SignIn(const Context&, std::string_view nonce) const override {
    sign_ins++;
    last_nonce = std::string(nonce);
    // Returns the scripted result as it stands, so a test can put an error in sign_in to make the
    // browser step fail.
    return sign_in;
  }
  Result<signin::Tokens> Refresh(const Context&, std::string_view token) const override {
    refreshes++;
    last_refresh = std::string(token);
    return refresh;
  }
  Result<signin::Tokens> sign_in = signin::Tokens{"id.tok.en", "access-1", "refresh-1"};
  // By default a refresh brings only a new access token, with no id token and no new refresh
  // token.
  Result<signin::Tokens> refresh = signin::Tokens{"", "access-2", ""};
  // Mutable because the flow's methods are const, yet the test needs to see the calls.
  mutable int sign_ins = 0, refreshes = 0;
  mutable std::string last_nonce, last_refresh;
  // Filled by the constructor step that Flows installs, not by this class.
  mutable std::string issuer, client_id, scope, hint;
};

// A device key standing in for a TPM key.
class SoftDeviceKey final : public devkey::DeviceKey {
 public:
  // The key follows from the seed, so two objects with one seed have the same public key.
  explicit SoftDeviceKey(uint8_t seed) : key_(protocol::testing::SeededEd25519(seed)) {}
  protocol::PublicKey Public() const override { return key_->Public(); }
  Result<Bytes> Sign(std::span<const uint8_t> msg) const override { return key_->Sign(msg); }
  Status Close() override { return Ok(); }

 private:
  std::shared_ptr<protocol::Ed25519Signer> key_;
};

class Flows : public Scratch {
 protected:
  void SetUp() override {
    Scratch::SetUp();
    // The openers are globals; they are kept here before being replaced, for TearDown to put back.
    tpm_ = devkey::TPMOpener;
    browser_ = devkey::BrowserOpener;
    passkey = std::make_shared<FakeAuthenticator>();
    sso = std::make_shared<FakeSSO>();
    steps = std::make_shared<TestSignIn>();
    // Installed before its fields are filled, which works because the installed object and steps
    // are the same one.
    SetSignInOps(steps);
    steps->authenticator = passkey->Source(passkey);
    // Hands out the same flow each time, so its counts add up and the four settings show the
    // latest request.
    steps->sso = [this](const std::string& i, const std::string& c, const std::string& s,
                        const std::string& h) -> SSOSignIn {
      sso->issuer = i, sso->client_id = c, sso->scope = s, sso->hint = h;
      return sso;
    };
    steps->save_refresh = [this](const std::string& file, std::string_view token) -> Status {
      // Counts attempts, including those that save_fail turns away.
      saves++;
      if (save_fail) return Fail(*save_fail);
      tokens[file] = std::string(token);
      return Ok();
    };
    steps->load_refresh = [this](const std::string& file) -> Result<std::string> {
      loads++;
      auto it = tokens.find(file);
      if (it == tokens.end()) return Fail("no such file");
      return it->second;
    };
    // Named keys: made on demand, one seed per name, gone when erased.
    devkey::TPMOpener = [this](std::string_view name,
                               bool create) -> Result<std::shared_ptr<devkey::DeviceKey>> {
      auto it = tpm_keys.find(std::string(name));
      if (it == tpm_keys.end()) {
        // Without create an unknown name is an error and leaves the map unchanged.
        if (!create) return Fail(devkey::kErrNoSuchKey);
        // The seed is the map's size plus one: the first name gets 1, a second beside it gets 2.
        it = tpm_keys.emplace(std::string(name), static_cast<uint8_t>(tpm_keys.size() + 1)).first;
      }
      // A new object for each open, but the same seed and so the same key.
      return std::make_shared<SoftDeviceKey>(it->second);
    };
    // Both openers work on tpm_keys, so a name made through one can be opened through the other.
    devkey::BrowserOpener = devkey::TPMOpener;
    devkey::KeyCheck = devkey::CheckKey;
    remove_ = devkey::KeyRemove;
    // Ignores which store is meant, and removing a name that isn't there succeeds.
    devkey::KeyRemove = [this](std::string_view, std::string_view name) -> Status {
      tpm_keys.erase(std::string(name));
      return Ok();
    };
  }
  // The installed steps capture this, so they must be gone before the fixture is. The base goes
  // last, as it also removes the scratch folder.
  void TearDown() override {
    SetSignInOps(nullptr);
    devkey::TPMOpener = tpm_;
    devkey::BrowserOpener = browser_;
    devkey::KeyRemove = remove_;
    Scratch::TearDown();
  }

  // A software-key profile for the in-test control, saved at path.
  Profile Seed(const std::string& path, const std::string& org = "org_a") {
    Profile p = Software();
    p.API = control.URL();
    p.Org = org;
    // The relying party id matches the localhost name in the control's URL.
    p.RPID = "localhost";
    p.RPOrigin = "https://localhost";
    EXPECT_TRUE(p.Save(path));
    return p;
  }
  // A profile that doesn't load fails the test and gives an empty one, so the checks after it
  // still run.
  Profile Reload(const std::string& path) {
    Result<Profile> p = Load(path);
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(Profile{});
  }
  static json::RawJson ResultOf(std::string_view json) { return json::RawJson{std::string(json)}; }

  FakeControl control;
  std::shared_ptr<FakeAuthenticator> passkey;
  std::shared_ptr<FakeSSO> sso;
  std::shared_ptr<TestSignIn> steps;  // the sign-in steps installed for the test
  std::map<std::string, std::string> tokens;
  std::optional<Error> save_fail;
  int saves = 0, loads = 0;
  // Key name to seed; erasing an entry is what removes a key.
  std::map<std::string, uint8_t> tpm_keys;
  const Context ctx = Context::Background();

 private:
  devkey::Opener tpm_, browser_;
  devkey::Remover remove_;
};

}  // namespace korvel::cliprofile::testing
