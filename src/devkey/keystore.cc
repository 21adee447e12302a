#include "devkey/keystore.h"

#include <fmt/format.h>

#include "base/gotext.h"
#include "devkey/tpm_key.h"

namespace korvel::devkey {

const Error kErrBrowserKey = NewError(
    "this profile's key is kept by a browser: sign in there, or with korvel login on this "
    "computer");

Opener TPMOpener = OpenTPMKey;
Opener BrowserOpener;
Checker KeyCheck = CheckKey;

Result<std::shared_ptr<DeviceKey>> OpenKey(std::string_view store, std::string_view name,
                                           bool create) {
  if (store.empty()) return TPMOpener(name, create);
  if (store == "browser") {
    if (!BrowserOpener) return Fail(kErrBrowserKey);
    return BrowserOpener(name, create);
  }
  return Fail(fmt::format("the profile's key store {} isn't one this build knows", Quote(store)));
}

Result<std::string> CheckKey(std::string_view store, std::string_view name) {
  std::shared_ptr<DeviceKey> k = KORVEL_TRY(OpenKey(store, name, false));
  std::string kid = k->Public().Kid();
  (void)k->Close();
  return kid;
}

}  // namespace korvel::devkey
