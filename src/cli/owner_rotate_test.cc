/*
 * Runs ownerRotate against a fake control and fake passkeys, then checks the calls made, the
 * prompts shown and the passkey left in the profile. The fixture's fields script both sides:
 * Answer and List read them when a request arrives, and the fake prover reads cancel_ when it is
 * asked. A test may therefore change them after SetUp and before the command runs.
 */
#include "cli/owner_rotate.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "auth/approval.h"
#include "cli/test_cli_fixture.h"
#include "protocol/envelope.h"
#include "signin/errors.h"

namespace korvel::cli {
namespace {

using testing::Reply;
using testing::Seen;

const Bytes kOld = ToBytes("old-passkey");
const Bytes kNew = ToBytes("new-passkey");

// Control's side of a rotation: the pending approval it files, the list
// that shows it, and the answers of approve and the last step.
class CliOwnerRotate : public testing::CliTest {
 protected:
  // Also run by hand between table cases on the same object, so it resets each scripted field as
  // well as building a new API, profile and client.
  void SetUp() override {
    testing::CliTest::SetUp();
    first_ = R"({"ok":false,"error":"waits","code":"pending","result":{"approval_id":"ap_1"}})";
    approve_ = R"({"ok":true})";
    bodyNew_ = kNew;
    cancel_.clear();
    asked_.clear();
    API([this](const Seen& s) { return Answer(s); });
    path_ = MakeProfile(api_->URL());
    Result<cliprofile::Profile> p = cliprofile::Load(path_);
    ASSERT_TRUE(p);
    profile_ = *p;
    profile_.PasskeyID = kOld;
    Result<adminclient::Client> c = profile_.Client();
    ASSERT_TRUE(c);
    client_ = *c;
    proverSource() = [this](const cliprofile::Profile& p, const std::string&, std::FILE*) {
      // The label is fixed when a prover is made, not when it is asked, so it shows which
      // PasskeyID the profile held at that moment.
      std::string who = B64UrlEncode(p.PasskeyID);
      return adminclient::Prover(
          [this, who](const Context&,
                      const adminclient::StepUpTicket& t) -> Result<adminclient::ProverAnswer> {
            // Only the summary's text before its first comma is kept, which drops the approval's
            // own words: "With your NEW passkey, ..." is recorded as "With your NEW passkey".
            // Recording comes before the cancel check, so a cancelled prompt still counts.
            asked_.push_back(who + ": " + t.summary.substr(0, t.summary.find(',')));
            if (cancel_ == who) return Fail(signin::kErrPromptCancelled);
            return adminclient::ProverAnswer{json::RawJson{json::Marshal("sig-by-" + who)}, ""};
          });
    };
  }

  // Builds the pending approval as nested JSON: the body is serialized once, hashed into the
  // approval and base64-encoded into the detail. Using the same string for both keeps the hash and
  // the bytes in agreement.
  std::string List() {
    std::string body = boost::json::serialize(
        boost::json::object{{"pv", 1},
                            {"op", "owner-rotate"},
                            {"org", "org_a"},
                            {"user", "u1"},
                            {"old_credential_id", StdB64Encode(kOld)},
                            {"new_credential_id", StdB64Encode(bodyNew_)},
                            {"new_public_key", StdB64Encode(ToBytes("pk"))}});
    auth::OwnerApproval a{"ap_1",
                          "org_a",
                          "anchor-use",
                          {protocol::BodyHash(body)},
                          Now() + std::chrono::minutes(10)};
    std::string subject = R"({"purpose":"owner-rotate","approval":)" + json::Marshal(a) +
                          R"(,"detail":{"body":)" + json::Marshal(StdB64Encode(ToBytes(body))) +
                          R"(},"summary":"rotate"})";
    return R"({"ok":true,"result":[{"id":"ap_1","kind":"anchor-use","state":"pending","subject":)" +
           subject + "}]}";
  }

  net::Response Answer(const Seen& s) {
    if (s.path == "/v1/admin/owner/rotate") {
      // Both rotate steps share one path. Only the filing call has a "credential" argument, so its
      // presence selects the scripted first answer, and the finishing call gets the success.
      if (s.body.find(R"("credential":)") != std::string::npos) return Reply(first_);
      return Reply(R"({"ok":true,"result":{"rotated":true}})");
    }
    if (s.path == "/v1/admin/approval/list") return Reply(List());
    if (s.path == "/v1/admin/approval/approve") return Reply(approve_);
    return Reply(R"({"ok":false,"error":"unexpected","code":"error"})");
  }

  std::vector<std::string> Paths() {
    std::vector<std::string> out;
    // Drops the ten characters of "/v1/admin/", leaving for example "owner/rotate".
    for (const Seen& s : api_->All()) out.push_back(s.path.substr(10));
    return out;
  }

  std::string path_;
  cliprofile::Profile profile_;

 public:  // the case table sets what control answers
  // Public because the table's lambdas go through a CliOwnerRotate reference, and a derived test
  // class can't reach protected members of its base that way.
  adminclient::Client client_;
  std::string first_ =
      R"({"ok":false,"error":"waits","code":"pending","result":{"approval_id":"ap_1"}})";
  std::string approve_ = R"({"ok":true})";
  Bytes bodyNew_ = kNew;
  std::string cancel_;
  std::vector<std::string> asked_;
};

TEST_F(CliOwnerRotate, BothPasskeysSignTheRotationAndTheProfilePinsTheNewOne) {
  Result<adminclient::Answer> got = ownerRotate(Context::Background(), client_, profile_, path_,
                                                NamedOrg("org_a"), kNew, stderr, Now());
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->resp.ok);
  EXPECT_EQ(Paths(), (std::vector<std::string>{"owner/rotate", "approval/list", "approval/approve",
                                               "owner/rotate"}));
  // The second prompt carries the old id too, because ownerRotate makes its general prover before
  // it changes PasskeyID.
  EXPECT_EQ(asked_,
            (std::vector<std::string>{B64UrlEncode(kOld) + ": With your CURRENT Owner passkey",
                                      B64UrlEncode(kOld) + ": With your NEW passkey"}));
  std::vector<Seen> seen = api_->All();
  // Requests are indexed in call order: seen[2] is the approve call, which must carry the old
  // passkey's signature, and seen[3] is the call that finishes the rotation.
  EXPECT_NE(seen[2].body.find(R"("assertion":"sig-by-)" + B64UrlEncode(kOld)), std::string::npos)
      << seen[2].body;
  EXPECT_NE(seen[3].body.find(R"("approval":"ap_1")"), std::string::npos) << seen[3].body;
  EXPECT_EQ(profile_.PasskeyID, kNew);
}

// Each case ends the flow at a different step, and the expected paths and prompt count show how
// far it got. The first case is a success without an approval, so it alone pins the new passkey.
TEST_F(CliOwnerRotate, StopsWithoutSigningWhatIsNotThisRotation) {
  struct Case {
    std::string name;
    std::function<void(CliOwnerRotate&)> set;
    std::vector<std::string> paths;
    size_t prompts;
    std::string error;  // "" when an answer comes back
    Bytes pinned;       // the profile's passkey after the command
  } cases[] = {
      {"first answer ok",
       [](CliOwnerRotate& t) { t.first_ = R"({"ok":true})"; },
       {"owner/rotate"},
       0,
       "",
       kNew},
      {"another new passkey",
       [](CliOwnerRotate& t) { t.bodyNew_ = ToBytes("someone-else"); },
       {"owner/rotate", "approval/list"},
       0,
       "approval ap_1 isn't a rotation to this passkey; refusing to sign it",
       kOld},
      {"approve refused",
       [](CliOwnerRotate& t) { t.approve_ = R"({"ok":false,"error":"no","code":"refused"})"; },
       {"owner/rotate", "approval/list", "approval/approve"},
       1,
       "",
       kOld},
      {"old prompt cancelled",
       [](CliOwnerRotate& t) { t.cancel_ = B64UrlEncode(kOld); },
       {"owner/rotate", "approval/list"},
       1,
       "the current Owner passkey: signin: the passkey prompt was cancelled or timed out",
       kOld},
  };
  for (const Case& c : cases) {
    TearDown();  // a fresh control and profile for each case
    SetUp();
    // Must follow SetUp, which would otherwise overwrite the case's settings.
    c.set(*this);
    Result<adminclient::Answer> got = ownerRotate(Context::Background(), client_, profile_, path_,
                                                  NamedOrg("org_a"), kNew, stderr, Now());
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
    EXPECT_EQ(Paths(), c.paths) << c.name;
    EXPECT_EQ(asked_.size(), c.prompts) << c.name;
    EXPECT_EQ(profile_.PasskeyID, c.pinned) << c.name;
    if (!got) {
      // The prefix added to the error must not hide its identity: Is still has to find the
      // cancellation, and only in the case that scripted one.
      EXPECT_EQ(Is(got.error(), signin::kErrPromptCancelled), !cancel_.empty()) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel::cli
