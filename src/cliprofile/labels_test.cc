/*
 * Pins down the label rules, the reading of credential ids and the advice for a pinned passkey,
 * mostly with tables of input and expected output. Several rows sit exactly on a limit, so
 * changing the width of the joiner, the ellipsis or the mark moves the expected values. The last
 * test goes through Profile::pinned and checks both the wording and the causes that stay reachable
 * in the returned error.
 */
#include "cliprofile/labels.h"

#include <gtest/gtest.h>

#include "cliprofile/login.h"
#include "cliprofile/profile.h"
#include "devkey/tpmbroker.h"
#include "signin/errors.h"

namespace korvel::cliprofile {
namespace {

TEST(CliprofileLabels, LabelPartsLoseTrailingOwnerWordsAndDots) {
  // The rows cover where a word starts and ends: brackets, commas and underscores separate words,
  // "Powner" is one word, and an owner word at the front or in the middle stays. "Owner" alone
  // leaves nothing.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  Alice  ", "Alice"},
      {"Alice Owner", "Alice"},
      {"Alice (OWNER)", "Alice"},
      {"Alice, owner - Owner", "Alice"},
      {"Alice owner!", "Alice"},
      {"Alice_owner", "Alice"},
      {"Zoë Owner", "Zoë"},
      {"Owner Alice", "Owner Alice"},
      {"Alice Owner Smith", "Alice Owner Smith"},
      {"Powner", "Powner"},
      {"Alice!", "Alice!"},
      {"Owner", ""},
      {"Ann\u00b7Marie\u2022B\u2219C\u2027D\u22c5E", "Ann-Marie-B-C-D-E"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(labelPart(in), want) << in;
  // The empty part must not leave a second joiner behind.
  EXPECT_EQ(joinLabel({"a", "", "b"}), "a \u00b7 b");
}

TEST(CliprofileLabels, ShortenKeepsWholeCharactersAndNoBlankBeforeTheEllipsis) {
  struct Case {
    std::string in;
    size_t budget;
    std::string want;
  };
  // "abc" fits its budget of 3, so the minimum of 4 doesn't apply to it, while "abcdef" at 3 gives
  // an empty string. "ab defg" at 6 is cut to "ab " and then loses the blank, ending one byte
  // under its budget.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcdef", 5, "ab\u2026"},
      {"ab defg", 6, "ab\u2026"},
      {"a\u00e9bbbb", 5, "a\u2026"},  // é would be cut after its first byte
      {"\u00e9\u00e9\u00e9", 5, "\u00e9\u2026"},
      {"abcdef", 3, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(shorten(c.in, c.budget), c.want) << c.in << "/" << c.budget;
}

TEST(CliprofileLabels, PasskeyLabelStaysWithinSixtyFourBytes) {
  // With "Alice" and the 4-byte joiner, 55 bytes of org make exactly 5 + 4 + 55 = 64. One more
  // byte forces a cut.
  const std::string x55(55, 'x'), n58(58, 'n');
  struct Case {
    std::string person, org;
    bool owner;
    std::string want;
  };
  // A person of 58 bytes leaves no room for an org, since 58 + 4 is above 60. Without the mark
  // those 58 bytes stay whole; with it they are cut to 52 and the ellipsis, 55 bytes in all.
  const std::vector<Case> cases = {
      {"Alice Owner", "Acme", true, "Alice \u00b7 Acme \u00b7 Owner"},
      {"Ann\u00b7Marie", "Acme", false, "Ann-Marie \u00b7 Acme"},
      {"", "Acme", false, "Acme"},
      {"Alice", x55, false, "Alice \u00b7 " + x55},                                    // 64 bytes
      {"Alice", x55 + "x", false, "Alice \u00b7 " + std::string(52, 'x') + "\u2026"},  // org cut
      {n58, "Acme International", false, n58},  // too little room: the org goes
      {n58, "Acme International", true, std::string(52, 'n') + "\u2026 \u00b7 Owner"},
  };
  for (const Case& c : cases) {
    std::string got = PasskeyLabel(c.person, c.org, c.owner);
    EXPECT_EQ(got, c.want) << c.person << " / " << c.org;
    // Checked apart from the expected text, so a wrong row in the table can't hide a label that is
    // too long.
    EXPECT_LE(got.size(), kLabelLimit);
  }
}

TEST(CliprofileLabels, OrgLabelFallsBackInOrder) {
  EXPECT_EQ(OrgLabel("Acme Owner", "acme", "F"), "Acme");
  // Blanks clean to an empty label, so the handle is taken.
  EXPECT_EQ(OrgLabel("   ", "acme", "F"), "acme");
  EXPECT_EQ(OrgLabel(" ", "", "F"), "F");
}

TEST(CliprofileLabels, CredentialID) {
  struct Case {
    std::string json;
    std::optional<Bytes> want;
  };
  // "AQI" decodes to the bytes 1 and 2. The same text with a "=" is refused because padding isn't
  // accepted, and an empty rawId hands over to id.
  const std::vector<Case> cases = {
      {R"({"rawId":"","id":"AQI"})", Bytes{1, 2}},
      {R"({"rawId":"AQI","id":"BBBB","type":"public-key"})", Bytes{1, 2}},
      {R"({"rawId":"AQI="})", std::nullopt},
      {R"({"id":""})", std::nullopt},
      {R"({"rawId":5})", std::nullopt},
      {"[]", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(CredentialID(c.json), c.want) << c.json;
}

TEST(CliprofileLabels, PinnedPasskeyAllowListAndAdvice) {
  Profile p;
  p.Org = "org_a";
  // A profile without a PasskeyID gives no allow list; once the id is set, the list holds just
  // that id.
  EXPECT_FALSE(p.allow("login"));
  p.PasskeyID = {9, 9};
  EXPECT_EQ(p.allow("login"), (std::vector<Bytes>{{9, 9}}));

  // Three of these errors are wrapped, so the match has to look through the added layers and not
  // compare the outermost error.
  const Error cancelled = Error::Wrap(signin::kErrPromptCancelled, "(HRESULT 0x800704C7)");
  const Error locked = Error::Wrap(tpmbroker::ErrLockedOut{61}.AsError(), "pin");
  const Error backoff = tpmbroker::Error{"backoff", "slow down", 0, 5}.AsError();
  const Error unread = Error::Wrap(kErrPINUnread, "EOF");
  // SameAs asks for the very error that went in, not one with equal text.
  for (const Error& same : {cancelled, locked, backoff, kErrPINNotTyped, unread})
    EXPECT_TRUE(p.pinned(same).SameAs(same)) << same.text();

  Error no_platform = p.pinned(signin::kErrNoPlatform);
  EXPECT_EQ(no_platform.text(),
            "signin: no platform passkey authenticator here: use the Korvel console in your "
            "browser at " +
                webConsoleURL());
  // The text has grown, but the cause must still be found.
  EXPECT_TRUE(Is(no_platform, signin::kErrNoPlatform));

  // This broker code has no special treatment, so it shows the general advice.
  const Error refused = tpmbroker::Error{"denied", "no", 0x921, 0}.AsError();
  Error advice = p.pinned(refused);
  EXPECT_EQ(advice.text(),
            "the passkey this profile signs in with didn't answer for org_a (" + refused.text() +
                "): if you removed or replaced it, sign in with `korvel login --any-passkey` to "
                "pick another and keep it");
  EXPECT_TRUE(Is(advice, kErrPasskeyNoAnswer));
  // The broker's record must survive the rewording, with its code intact.
  ASSERT_NE(As<tpmbroker::Error>(advice), nullptr);
  EXPECT_EQ(As<tpmbroker::Error>(advice)->Code, "denied");
}

}  // namespace
}  // namespace korvel::cliprofile
