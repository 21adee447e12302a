/*
 * Checks the error constants against literal texts and identities, then checks AdminCode over
 * bare, wrapped and prefixed errors. Rewording a constant that is listed here, or changing what it
 * wraps, fails a test.
 */
#include "core/service/errors.h"

#include <gtest/gtest.h>

#include <string>

#include "store/conn.h"
#include "store/store.h"

namespace korvel::core {
namespace {

TEST(Refusef, FormatsAfterThePolicyPrefixAndMatchesErrRefused) {
  Error e = Refusef("{} is {}", "tech_mintable", 3);
  EXPECT_EQ(e.text(), "refused by policy: tech_mintable is 3");
  EXPECT_TRUE(Is(e, kErrRefused));
  EXPECT_FALSE(Is(e, kErrConflict));
  EXPECT_EQ(AdminCode(e), "refused");
}

TEST(Errors, WrappedTextsAndIdentity) {
  // Each row holds a wrapped constant, the identity beneath it and the full text: the wrapped
  // error's text, a colon and a space, then the added words.
  struct Case {
    const Error* err;
    const Error* wraps;
    std::string text;
  } cases[] = {
      {&kErrBugsOff, &kErrRefused,
       "refused by policy: bug reports aren't switched on for this instance (not_enabled): save "
       "the report and send it later"},
      {&kErrHomeUnaskable, &kErrNoHomeAnswer,
       "no verified answer from the home org: the home org can't be asked (not registered, or no "
       "controller in the registry)"},
      {&kErrNameTaken, &kErrConflict, "conflict: name taken"},
      {&kErrWindowSSO, &kErrStepUpRequired,
       "step-up required: the write window needs a fresh access token from your organization "
       "(decision 202)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.err->text(), c.text);
    EXPECT_TRUE(Is(*c.err, *c.wraps)) << c.text;
    // Matching runs one way: kErrNameTaken is a conflict, but a bare kErrConflict must not pass
    // for a taken name.
    EXPECT_FALSE(Is(*c.wraps, *c.err)) << c.text;
  }
  // The busy error is the store's own value: each matches the other.
  EXPECT_TRUE(kErrBusy.SameAs(store::kErrOrgBusy));
  // Prefix puts words in front and keeps the identity, so a busy error is still recognised after a
  // layer has named itself.
  EXPECT_TRUE(Is(Error::Prefix("core", store::kErrOrgBusy), kErrBusy));
  EXPECT_EQ(kErrBusy.text(),
            "org busy: another change in this org is still finishing; retry in a few seconds");
  EXPECT_EQ(NotBuilt("rotateCA").text(), "core: rotateCA isn't built in this build");
}

TEST(AdminCode, TestsTheSpecificCodesFirst) {
  // Twice wrapped, the name error still matches both of its identities.
  Error twice = Error::Prefix("org create", Error::Prefix("handle acme", kErrNameTaken));
  EXPECT_TRUE(Is(twice, kErrNameTaken));
  EXPECT_TRUE(Is(twice, kErrConflict));
  // Rows that fit two codes pin the order of the tests: a prefixed kErrBugsOff is also a refusal,
  // yet must give "not_enabled". Errors without a code of their own, such as kErrEmergencyKey,
  // fall through to "error".
  struct Case {
    Error err;
    std::string_view code;
  } cases[] = {
      {twice, "name_taken"},
      {Error::Wrap(kErrConflict, "the org is already registered"), "conflict"},
      {Error::Prefix("x", kErrBugsOff), "not_enabled"},
      {kErrWindowSSO, "step_up"},
      {kErrStepUpRequired, "step_up"},
      {kErrStatementTooOld, "statement_too_old"},
      {kErrStatementRefused, "statement_refused"},
      {Refusef("no"), "refused"},
      {kErrPendingApproval, "pending"},
      {kErrNotFound, "not_found"},
      {Error::Prefix("get org", store::kErrNoRows), "not_found"},
      {store::kErrOrgBusy, "busy"},
      {kErrEmergencyKey, "error"},
      {kErrHomeUnaskable, "error"},
      {Error::New("anything else"), "error"},
  };
  for (const Case& c : cases) EXPECT_EQ(AdminCode(c.err), c.code) << c.err.text();
}

}  // namespace
}  // namespace korvel::core
