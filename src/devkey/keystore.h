// The choice of key store a profile names, and the key check that tells
// whether a profile's key still exists. The openers are replaceable
// function values (a test installs a fake; an embedding program may install
// a browser key opener); set them before any command runs, never while keys
// are being opened.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devkey/devkey.h"

namespace korvel::devkey {

// "this profile's key is kept by a browser: sign in there, or with korvel
// login on this computer"
extern const Error kErrBrowserKey;

// Opens (or, with create, makes) the key named name.
using Opener =
    std::function<Result<std::shared_ptr<DeviceKey>>(std::string_view name, bool create)>;

// The TPM key store's opener; OpenTPMKey (tpm_key.h) by default.
extern Opener TPMOpener;
// The browser key store's opener; empty in this program.
extern Opener BrowserOpener;

// The key store kept under key_store in a profile: "" is the TPM store,
// "browser" the browser's; any other store is refused with "the profile's
// key store %q isn't one this build knows".
Result<std::shared_ptr<DeviceKey>> OpenKey(std::string_view store, std::string_view name,
                                           bool create);

// Removes a key this program made and no longer wants (the TPM store's
// key file; a browser's keys are its own): a key that is gone already is
// no failure.
using Remover = std::function<Status(std::string_view store, std::string_view name)>;
extern Remover KeyRemove;  // RemoveKey by default
Status RemoveKey(std::string_view store, std::string_view name);

// Opens the key without creating it and gives the Kid of its public key,
// closing it again.
using Checker = std::function<Result<std::string>(std::string_view store, std::string_view name)>;
extern Checker KeyCheck;  // CheckKey by default
Result<std::string> CheckKey(std::string_view store, std::string_view name);

}  // namespace korvel::devkey
