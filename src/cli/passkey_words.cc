/*
 * Supplies the prompt and help wording for the two kinds of passkey holder, Windows and this
 * computer's TPM, with the build's platform deciding which set passkeyWords returns. Both sets are
 * compiled on every platform, so either can be called directly.
 */
#include "cli/passkey_words.h"

namespace korvel::cli {

const PasskeyWords& windowsWords() {
  // Built on the first call and kept until the program ends, so callers may hold the reference.
  // The initializers must stay in the order the struct declares its members.
  static const PasskeyWords w{
      .asks = "Windows asks for your PIN or fingerprint",
      .asksNew = "Windows asks for your PIN or fingerprint",
      .again = "Windows asks once more",
      .choose =
          "Windows will list your passkeys: pick your own, named after you and your home org; "
          "this computer keeps it once it signs you in.\n",
      .chooseStepUp =
          "Windows will list your passkeys: pick your own, named after you and your home org "
          "(your next korvel login keeps it, and then asks for it alone).\n",
      .last = "Windows asks a last time",
      .once = "1 Hello",
      .ownerNote =
          "If you saved this passkey in Bitwarden or another passkey manager, rename the item to "
          "\"Owner · Korvel · {}\": it is named after the site (docs/cli.md, \"Saving your Owner "
          "passkey\").\n",
      .anyPasskeyHelp =
          "login: let Windows list every passkey and keep the one you pick (a "
          "removed or replaced passkey)",
      .anotherHelp =
          "profile init: a second person on this Windows account, with its own new key "
          "(else an org this computer already has a profile for keeps that one)"};
  return w;
}

const PasskeyWords& tpmWords() {
  static const PasskeyWords w{
      .asks = "this terminal asks for your PIN",
      .asksNew = "this terminal asks you to set its PIN",
      .again = "this terminal asks you to set its PIN",
      .choose =
          "This computer's TPM answers with your newest passkey for this site; the PIN "
          "prompt names it, and this computer keeps it once it signs you in.\n",
      .chooseStepUp =
          "This computer's TPM answers with your newest passkey for this site; the "
          "PIN prompt names it (your next korvel login keeps it, and then asks for it "
          "alone).\n",
      .last = "this terminal asks for its PIN",
      .once = "your PIN, once",
      .ownerNote =
          "Your Owner passkey for {} is held in this computer's TPM alone, in no passkey "
          "manager: there is nothing to rename, and no copy of it elsewhere "
          "(docs/keys.md).\n",
      .anyPasskeyHelp =
          "login: take this site's newest passkey in this computer's TPM and keep "
          "it, not only the pinned one (a removed or replaced passkey)",
      .anotherHelp =
          "profile init: a second person on this computer's user account, with its own "
          "new key (else an org this computer already has a profile for keeps that "
          "one)"};
  return w;
}

const PasskeyWords& passkeyWords() {
#if defined(_WIN32)
  // Chosen at compile time: a non-Windows build gets the TPM wording without checking that a TPM
  // is present.
  return windowsWords();
#else
  return tpmWords();
#endif
}

}  // namespace korvel::cli
