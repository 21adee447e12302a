/*
 * Builds an admin client from a stored profile, and afterwards takes the client's counter and
 * session back into the profile's file.
 */
#include <fmt/format.h>

#include "cliprofile/profile.h"
#include "devkey/keystore.h"
#include "protocol/client_version.h"

namespace korvel::cliprofile {

Result<adminclient::Client> Profile::Client() const {
  // Run only for its error, before the key store is touched.
  if (!KeyName.empty()) KORVEL_TRY(RP());
  std::shared_ptr<const protocol::Signer> key;
  if (!KeyName.empty()) {
    Result<std::shared_ptr<devkey::DeviceKey>> opened = devkey::OpenKey(KeyStore, KeyName, false);
    if (!opened) {
      const std::string store = KeyStore == "browser" ? "browser" : "TPM";
      return Fail(Error::Wrapped(
          fmt::format("the profile's {} key {}: {}", store, KeyName, opened.error().text()),
          opened.error()));
    }
    key = std::move(*opened);
  } else {
    // A profile without a named key signs with its seed; the length is checked first because the
    // copy below fills a fixed 32-byte array.
    if (seed.size() != 32) return Fail("the profile has no device key (korvel profile init)");
    std::array<uint8_t, 32> s{};
    std::copy(seed.begin(), seed.end(), s.begin());
    key = protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(s));
  }
  adminclient::Client c;
  c.BaseURL = API;
  c.Key = std::move(key);
  c.Counter = counter();
  c.Aud = Aud;
  c.Org = Org;
  c.Session = session;
  // The process entry sets the version before any client is made; a
  // process that never did (a test) sends none.
  if (protocol::ClientVersion v = protocol::ProcessClientVersion(); !v.name.empty()) c.Version = v;
  return c;
}

Status Profile::Keep(const std::string& p, const adminclient::Client& client) {
  // A client without a counter leaves the stored one alone, while the session is replaced whatever
  // the client holds.
  if (client.Counter) Ctr = client.Counter->Last();
  session = client.Session;
  return Save(p);
}

}  // namespace korvel::cliprofile
