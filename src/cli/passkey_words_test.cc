#include "cli/passkey_words.h"

#include <gtest/gtest.h>

namespace korvel::cli {
namespace {

// The Windows words are the platform dialog's, word for word; a Linux build
// speaks of the PIN prompt in this terminal and of no Windows dialog.
TEST(CliPasskeyWords, EachPlatformSaysWhatAsksForThePasskey) {
  const PasskeyWords& win = windowsWords();
  EXPECT_EQ(win.asks, "Windows asks for your PIN or fingerprint");
  EXPECT_EQ(win.asksNew, "Windows asks for your PIN or fingerprint");
  EXPECT_EQ(win.again, "Windows asks once more");
  EXPECT_EQ(win.choose,
            "Windows will list your passkeys: pick your own, named after you and your home org; "
            "this computer keeps it once it signs you in.\n");
  EXPECT_EQ(win.chooseStepUp,
            "Windows will list your passkeys: pick your own, named after you and your home org "
            "(your next korvel login keeps it, and then asks for it alone).\n");
  EXPECT_EQ(win.last, "Windows asks a last time");

  const PasskeyWords& tpm = tpmWords();
#if defined(_WIN32)
  EXPECT_EQ(&passkeyWords(), &win);
#else
  EXPECT_EQ(&passkeyWords(), &tpm);
#endif
  for (const std::string* w :
       {&tpm.asks, &tpm.asksNew, &tpm.again, &tpm.choose, &tpm.chooseStepUp, &tpm.last})
    EXPECT_EQ(w->find("Windows"), std::string::npos) << *w;
}

}  // namespace
}  // namespace korvel::cli
