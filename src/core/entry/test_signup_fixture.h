// Test-only: the access fixture with what a sign-up needs for real: invite
// rows made from fresh codes, joining computers with a console key, an
// optional machine key with its join proof and a software authenticator,
// and requests sealed and verified as the admin API does. Notices are
// captured.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "auth/approval.h"
#include "auth/testing/authenticator.h"
#include "base/encoding.h"
#include "base/enum_text.h"
#include "base/json.h"
#include "base/random.h"
#include "core/access/test_access_fixture.h"
#include "core/entry/signup.h"
#include "core/ports/testing/integrations.h"
#include "protocol/codes.h"
#include "protocol/join.h"
#include "protocol/verify.h"

namespace korvel::core::testing {

// A table's expected device state: "" for none, else the state of that
// text; a text of no state fails the test (it matched no state's text).
template <TextEnum E>
std::optional<E> StateOrNone(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::optional<E> e = FindEnum<E>(text);
  if (!e) ADD_FAILURE() << "no state has the text " << text;
  return e;
}

// One joining computer and the person's new passkey.
struct Joiner {
  std::unique_ptr<auth::testing::SoftAuthenticator> authn;
  DeviceKey dev;
  DeviceKey machine;
};

struct InviteRow {
  std::string role = "admin";
  std::string name = "Ada Lovelace";
  std::string handle;  // empty: a fresh one
  bool approve = false;
  std::string upn;
  std::string created_by;  // empty: the fixture's admin
  std::string user;        // an add-device invite's person
};

// The people fixture with the sign-in provider and the access part.
class SignupFixture : public PeopleFixture {
 protected:
  void SetUp() override {
    SetUpWith(sso, access);
    if (IsSkipped() || HasFatalFailure()) return;
    org = SeedOrg();
    admin = SeedUser(ParsedHome(org)).Text();
    Bind(ParsedOrg(org), ParsedPerson(ParsedPerson(admin)), "admin");
    ports::testing::FakeIntegrations(core).Notify =
        [this](const Context&, std::string_view o, std::string_view kind, std::string_view msg) {
          std::lock_guard l(mu);
          notices.push_back({std::string(o), std::string(kind), std::string(msg)});
        };
  }

 public:
  // What parts over this fixture (the Owner part) reach.

  // A fresh open invite of org; its code as shown.
  std::string Invite(const InviteRow& r, std::string of = "", std::string code = "") {
    if (of.empty()) of = org;
    if (code.empty()) code = protocol::GenerateCode();
    auto hash = protocol::HashCode(code);
    std::string handle = r.handle.empty() ? fmt::format("person{}", Serial()) : r.handle;
    auto text = [](std::string_view s) {
      return s.empty() ? std::string("NULL") : fmt::format("'{}'", s);
    };
    std::string by = r.created_by.empty() ? "user:" + admin : r.created_by;
    if (!r.user.empty())
      Sql(
          fmt::format("INSERT INTO user_invites (org_id, hash, user_id, created_by, expires_at) "
                      "VALUES ('{}', '\\x{}', '{}', '{}', '{}')",
                      of, HexEncode(*hash), r.user, by, TS(now + std::chrono::hours(1))));
    else
      Sql(fmt::format(
          "INSERT INTO user_invites (org_id, hash, role, created_by, expires_at, display_name, "
          "handle, approve_device, expect_upn) VALUES ('{}', '\\x{}', {}, '{}', '{}', {}, {}, {}, "
          "{})",
          of, HexEncode(*hash), text(r.role), by, TS(now + std::chrono::hours(1)), text(r.name),
          text(handle), r.approve ? "true" : "false", text(r.upn)));
    return code;
  }
  bool InviteOpen(const std::string& code) {
    auto hash = protocol::HashCode(code);
    return Value(fmt::format(
               "SELECT count(*) FROM user_invites WHERE used_at IS NULL AND hash = '\\x{}'",
               HexEncode(*hash))) == "1";
  }

  static Joiner NewJoiner(std::string_view passkey_alg = "ES256",
                          std::string_view key_alg = "es256") {
    return {std::make_unique<auth::testing::SoftAuthenticator>(std::string(passkey_alg)),
            AccessPart::Device(key_alg), AccessPart::Device("ed25519")};
  }

  // A sign-up request of j with code, version v; with tech the machine
  // key's proof is filled.
  SignupReq Req(Joiner& j, std::string_view code, int64_t v = 0, bool tech = false) {
    SignupReq r;
    static_cast<protocol::ReqCommon&>(r) = access.Common(j.dev, "admin-signup", NamedOrg(org));
    r.invite = std::string(code);
    r.device_name = "  work\tlaptop ";
    r.device_os = "linux";
    r.key_kind = "tpm";
    r.user_handle = RandomBytes(16);
    r.v = v;
    if (tech) {
      protocol::PublicKey console = j.dev.key->Public();
      protocol::PublicKey m = j.machine.key->Public();
      std::string stmt = protocol::JoinProofStatement(org, console.Alg, console.Raw, r.nonce);
      auto sig = j.machine.key->Sign(AsBytes(stmt));
      r.tech = protocol::JoinTech{.kid = m.Kid(),
                                  .alg = m.Alg,
                                  .pub = B64UrlEncode(m.Raw),
                                  .sig = B64UrlEncode(*sig),
                                  .name = "Build Box"};
    }
    return r;
  }
  // The join card of an invite row.
  static protocol::JoinShown Shown(const InviteRow& r) {
    return {.role = r.role, .name = r.name, .approve = r.approve};
  }

  // The challenge the client signs: the nonce's, or for v 2 the join
  // challenge (SSO lock from the claims' issuer, tenant and user name).
  Bytes ClientChallenge(const Joiner& j, const SignupReq& r, std::string_view iss = "",
                        std::string_view tenant = "", std::string_view user_name = "") {
    if (r.v < 2) return *auth::RequestChallenge(r.nonce);
    auto hash = protocol::HashCode(r.invite);
    protocol::JoinChallengeInput in{.nonce = r.nonce,
                                    .invite_code_hash = Bytes(hash->begin(), hash->end()),
                                    .org = NamedOrg(r.org),
                                    .controller = core.ControllerID,
                                    .shown = r.shown.value_or(protocol::JoinShown{}),
                                    .console_kid = j.dev.kid,
                                    .machine_kid = r.tech ? r.tech->kid : ""};
    if (!iss.empty()) {
      Digest d = protocol::SSOLockHash(iss, tenant, user_name);
      in.sso_lock = Bytes(d.begin(), d.end());
    }
    auto d = protocol::JoinChallenge(in);
    return Bytes(d.begin(), d.end());
  }
  // Registers j's passkey over the challenge at origin.
  void Register(Joiner& j, SignupReq& r, const Bytes& challenge,
                std::string_view origin = auth::testing::kTestOrigin,
                const auth::testing::AuthDataOpts& ad = {}) {
    r.registration = {j.authn->Register(challenge, {.origin = std::string(origin)}, ad)};
  }
  void Register(Joiner& j, SignupReq& r) { Register(j, r, ClientChallenge(j, r)); }

  Answered<SignupResp> Run(Joiner& j, const SignupReq& r) {
    auto v = access.Seal(j.dev, "admin-signup", r);
    if (!v) return {.err = Fail(v.error())};
    SignupReq body;
    if (Status st = json::Unmarshal(AsText(v->Body), &body); !st) return {.err = Fail(st.error())};
    body.Accepted = r.Accepted;
    body.Challenge = r.Challenge;
    return Signup(core, WithClientIP(ctx, "192.0.2.10"), *v, body);
  }

  std::vector<std::string> Kinds() {
    std::lock_guard l(mu);
    std::vector<std::string> out;
    for (const Notice& n : notices) out.push_back(n.kind);
    return out;
  }
  std::string Col(const std::string& sql) { return Value(sql); }

  SsoPart sso{*this};
  AccessPart access{*this};
  std::string org, admin;
  std::mutex mu;
  std::vector<Notice> notices;
};

}  // namespace korvel::core::testing
