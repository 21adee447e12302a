#include "cli/passkey_words.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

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
  // The Linux note names no passkey manager to rename in, nor the Windows
  // note's section on saving one.
  EXPECT_EQ(tpm.ownerNote.find("another passkey manager"), std::string::npos);
  EXPECT_EQ(tpm.ownerNote.find("docs/cli.md"), std::string::npos);
}

// Each Owner note sends the person to a page of this tree's docs/, and the
// Windows one to a section of it by its heading's words: the page and the
// heading must be there, word for word.
TEST(CliPasskeyWords, OwnerNotesCiteAPageAndHeadingOfThisTree) {
  const char* src = std::getenv("KORVEL_SOURCE_DIR");
  ASSERT_NE(src, nullptr) << "ctest names the source tree in KORVEL_SOURCE_DIR";
  const std::regex cite(R"re(\((docs/[a-z-]+\.md)(?:, "([^"]+)")?\))re");
  for (const PasskeyWords* w : {&windowsWords(), &tpmWords()}) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(w->ownerNote, m, cite)) << w->ownerNote;
    std::ifstream page(std::string(src) + "/" + m[1].str());
    ASSERT_TRUE(page) << m[1].str() << " is not in " << src;
    if (!m[2].matched) continue;
    bool found = false;
    for (std::string line; std::getline(page, line);) {
      size_t words = line.find_first_not_of('#');
      found = found ||
              (words > 0 && words != std::string::npos && line.substr(words) == " " + m[2].str());
    }
    EXPECT_TRUE(found) << m[1].str() << " has no heading \"" << m[2].str() << "\"";
  }
}

}  // namespace
}  // namespace korvel::cli
