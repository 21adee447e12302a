#include "cli/passkey_words.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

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
  EXPECT_EQ(fmt::format(fmt::runtime(win.ownerNote), "Acme"),
            "If you saved this passkey in Bitwarden or another passkey manager, rename the item "
            "to \"Owner · Korvel · Acme\": it is named after the site (docs/cli.md, \"Saving your "
            "Owner passkey\").\n");
  EXPECT_EQ(win.anyPasskeyHelp,
            "login: let Windows list every passkey and keep the one you pick (a removed or "
            "replaced passkey)");

  const PasskeyWords& tpm = tpmWords();
#if defined(_WIN32)
  EXPECT_EQ(&passkeyWords(), &win);
#else
  EXPECT_EQ(&passkeyWords(), &tpm);
#endif
  for (const std::string* w : {&tpm.asks, &tpm.asksNew, &tpm.again, &tpm.choose, &tpm.chooseStepUp,
                               &tpm.last, &tpm.ownerNote, &tpm.anyPasskeyHelp, &tpm.anotherHelp})
    EXPECT_EQ(w->find("Windows"), std::string::npos) << *w;
  // The Linux note names no passkey manager to rename in, and cites only a
  // file this tree has.
  EXPECT_EQ(tpm.ownerNote.find("another passkey manager"), std::string::npos);
  EXPECT_EQ(tpm.ownerNote.find("docs/cli.md"), std::string::npos);
  const char* src = std::getenv("KORVEL_SOURCE_DIR");
  if (src) {
    EXPECT_TRUE(std::filesystem::exists(std::string(src) + "/README.md"));
  }
}

}  // namespace
}  // namespace korvel::cli
