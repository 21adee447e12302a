/*
 * Routes a profile's store name to a replaceable opener, and builds the key check and the key
 * removal on the same store names.
 */
#include "devkey/keystore.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/gotext.h"
#include "devkey/tpm_key.h"

namespace korvel::devkey {

const Error kErrBrowserKey = NewError(
    "this profile's key is kept by a browser: sign in there, or with korvel login on this "
    "computer");

Opener TPMOpener = OpenTPMKey;
Opener BrowserOpener;
Checker KeyCheck = CheckKey;
Remover KeyRemove = RemoveKey;

Result<std::shared_ptr<DeviceKey>> OpenKey(std::string_view store, std::string_view name,
                                           bool create) {
  if (store.empty()) return TPMOpener(name, create);
  if (store == "browser") {
    if (!BrowserOpener) return Fail(kErrBrowserKey);
    return BrowserOpener(name, create);
  }
  return Fail(fmt::format("the profile's key store {} isn't one this build knows", Quote(store)));
}

Status RemoveKey(std::string_view store, std::string_view name) {
  // Only the TPM store has files to remove here, so another store or an empty name succeeds
  // without touching anything.
  if (!store.empty() || name.empty()) return Ok();
  const std::string path = KORVEL_TRY(TPMKeyDir()) + "/" + TPMKeyFileName(name);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return Fail(fmt::format("devkey: removing {}: {}", path, std::strerror(errno)));
  return Ok();
}

Result<std::string> CheckKey(std::string_view store, std::string_view name) {
  std::shared_ptr<DeviceKey> k = KORVEL_TRY(OpenKey(store, name, false));
  // The Kid is taken while the key is still open. The result of Close is dropped, so it can't turn
  // a found key into a failure.
  std::string kid = k->Public().Kid();
  (void)k->Close();
  return kid;
}

}  // namespace korvel::devkey
