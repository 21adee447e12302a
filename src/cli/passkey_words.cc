#include "cli/passkey_words.h"

namespace korvel::cli {

const PasskeyWords& windowsWords() {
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
      .last = "Windows asks a last time"};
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
      .last = "this terminal asks for its PIN"};
  return w;
}

const PasskeyWords& passkeyWords() {
#if defined(_WIN32)
  return windowsWords();
#else
  return tpmWords();
#endif
}

}  // namespace korvel::cli
