// Test-only: the admin fixture's parts with the real signer, orgs made by the
// "org create" verb and an Owner bound at the signer whose passkey approves
// trust documents through the Owner approval path. Used from a test's own
// thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>

#include "adminapi/adminapi.h"
#include "adminapi/test_adminapi_fixture.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/test_ids.h"
#include "core/access/owner_approval.h"
#include "core/org/test_org_signer.h"
#include "signer/rpc/client.h"
#include "signer/trust/bind_owner_records.h"

namespace korvel::adminapi::testing {

// The admin fixture's parts and one signer for the suite.
class SignedAdminFixture : public core::testing::PeopleFixture {
 protected:
  using Sess = core::testing::Sess;

  void SetUp() override {
    SetUpWith(sso, access, api, live_signer);
    if (IsSkipped() || HasFatalFailure()) return;
    core.Now = korvel::Clock();  // the signer's clock is the wall clock
    rp = live_signer.h->config.rp.id;
    core.Access.RP = {.id = rp, .origins = {"https://" + rp}};
  }

  adminclient::Response Op(std::string_view noun, std::string_view verb, adminclient::Args args,
                           bool dry = false) {
    return Do(api.server(), ctx, api.Operator(), noun, verb,
              {.args = std::move(args), .dry_run = dry});
  }
  static boost::json::value Result(const adminclient::Response& r) {
    auto v = json::Parse(r.result.text);
    return v ? *v : boost::json::value();
  }

  // A new org made by "org create" (no invite), with an Owner bound at the
  // signer and holding the owner role; its id.
  std::string NewOrg() {
    adminclient::Response made =
        Op("org", "create",
           {{"handle", S(fmt::format("av{}", Serial()))}, {"no_owner_invite", J("true")}});
    EXPECT_TRUE(made.ok) << made.error;
    if (!made.ok) return "";
    std::string org(Result(made).at("id").as_string());
    owner = stepup.Seed("owner", "", ParsedOrg(org));
    signer::BindOwnerResp bound;
    Status st = core.Signer->Call(
        ctx, "BindOwner",
        signer::BindOwnerReq{.org = ParsedOrg(org),
                             .body = signer::OwnerBody(
                                 {.org = org,
                                  .user = owner.user,
                                  .credential_id = stepup.authn.at(owner.user)->credential_id(),
                                  .public_key = stepup.authn.at(owner.user)->CoseKey(),
                                  .admin_kid = owner.kid})},
        &bound);
    EXPECT_TRUE(st) << st.error().text();
    return org;
  }

  // The Owner's passkey approves a pending answer's approval.
  void Approve(const OrgID& org, const adminclient::Response& pending) {
    boost::json::value rec = Result(pending);
    ASSERT_TRUE(rec.is_object()) << pending.result.text;
    std::string challenge(rec.at("challenge").as_string());
    std::string assertion = stepup.authn.at(owner.user)
                                ->Assert(B64UrlDecode(challenge).value_or(Bytes{}),
                                         {.origin = "https://" + rp}, {.rp_id = rp});
    Status st = core::ApproveOwner(core, ctx, org, std::string(rec.at("approval_id").as_string()),
                                   "user:" + owner.user, assertion);
    ASSERT_TRUE(st) << st.error().text();
  }

  core::testing::SsoPart sso{*this};
  core::testing::AccessPart access{*this};
  core::testing::StepUpPart stepup{*this, sso, access};
  AdminPart api{*this, stepup};
  core::testing::SignerPart live_signer{*this, core,
                                        core::testing::SignerPart::Installation::kSuite};
  Sess owner;
  std::string rp;
};

}  // namespace korvel::adminapi::testing
