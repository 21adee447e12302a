// The words every passkey prompt of the client is worded with: on Windows
// the platform's own dialog asks for the PIN or fingerprint; elsewhere the
// passkey is held in this computer's TPM and the PIN prompt in this
// terminal asks for its PIN. The notes and flag help that speak of where
// passkeys and seats live follow the same choice. One value is chosen at
// start.
#pragma once

#include <string>

namespace korvel::cli {

struct PasskeyWords {
  std::string asks;          // sign-in, and the visit's prompt at the home org
  std::string asksNew;       // sign-up: a new passkey
  std::string again;         // the visit's prompt for its new passkey
  std::string choose;        // before the passkeys are offered, at sign-in
  std::string chooseStepUp;  // the same before a step-up proof
  std::string last;          // the visit's last prompt, its sign-in with the new passkey
  std::string once;          // one prompt, as a next step counts it: "(…: 1 Hello)"
  // The note after a new org's first Owner signs up; "{}" is the org's label.
  std::string ownerNote;
  // The help of login's --any-passkey, and of profile init's --another.
  std::string anyPasskeyHelp;
  std::string anotherHelp;
};

// The Windows platform dialog's words.
const PasskeyWords& windowsWords();
// The words of the PIN prompt of a passkey held in this computer's TPM.
const PasskeyWords& tpmWords();
// The words of this build's platform: windowsWords() on Windows, else
// tpmWords().
const PasskeyWords& passkeyWords();

}  // namespace korvel::cli
