#include "cliprofile/init.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <cstdlib>

#include "adminclient/client.h"
#include "base/file.h"
#include "base/gotext.h"
#include "cliprofile/counter.h"
#include "cliprofile/url.h"
#include "devkey/keystore.h"
#include "devkey/tpm_key.h"

namespace korvel::cliprofile {
namespace init_impl {

std::string EnvProfile() {
  const char* v = std::getenv("KORVEL_PROFILE");
  return v ? v : "";
}

// Opens or makes the named key of a new profile and gives its id.
Result<std::string> MakeKey(Profile& p, const InitOptions& o) {
  p.KeyName = "Korvel admin " + o.Org + " " + adminclient::NewNonce().substr(0, 8);
  p.KeyStore = o.Key == "browser" ? "browser" : "";
  Result<std::shared_ptr<devkey::DeviceKey>> key = devkey::OpenKey(p.KeyStore, p.KeyName, true);
  if (!key) {
    const std::string what = o.Key == "browser"
                                 ? "the browser's key"
                                 : "the TPM key (use --key software where there is none)";
    return Fail(Error::Wrapped(what + ": " + key.error().text(), key.error()));
  }
  std::string kid = (*key)->Public().Kid();
  (void)(*key)->Close();
  return kid;
}

}  // namespace init_impl

Result<InitResult> Init(const std::string& path, const InitOptions& o) {
  using namespace init_impl;
  if (path.empty() || o.API.empty() || o.Aud.empty())
    return Fail(
        "profile init needs --profile, --api and --aud (and --org, unless you'll sign up a new "
        "org)");
  Result<Profile> existing = Load(path);
  if (existing && !sameController(*existing, o))
    return Fail(fmt::format(
        "{} is already a profile for another control or org ({} on {}): pick another --profile "
        "file",
        path, existing->Org, existing->API));
  if (!o.Home.empty()) {
    if (o.Another)
      return Fail(
          "--home takes the person from your profile at home: a second person on this Windows "
          "account (--another) visits with their own");
    return initVisit(path, o);
  }
  const bool keyed = o.Key == "tpm" || o.Key == "browser";
  if (keyed && !o.Org.empty() && !o.Another) {
    if (existing && sameSeat(*existing, o)) {
      Result<std::string> kid = devkey::KeyCheck(existing->KeyStore, existing->KeyName);
      if (kid) {
        if (!existing->session.empty()) {
          existing->session.clear();
          KORVEL_TRY(existing->Save(path));
        }
        return InitResult{std::move(*existing), std::move(*kid)};
      }
    }
    const std::string env = EnvProfile();
    if (std::string seat = existingSeat(env, path, o); !seat.empty())
      return Fail(ExistingError{seat, o.Org}.AsError());
    if (SeatResult other = otherOrgSeat(env, path, o); !other.path.empty() && !o.FromJoin)
      return Fail(OtherOrgSeatError{other.path, other.org, o.Org}.AsError());
  }
  Profile p;
  p.API = o.API;
  p.Aud = o.Aud;
  p.Org = o.Org;
  p.Another = o.Another;
  std::string kid;
  if (o.Key == "software") {
    kid = p.NewSoftwareKey();
  } else if (keyed) {
    kid = KORVEL_TRY(MakeKey(p, o));
  } else {
    return Fail("--key is tpm or software (or browser, in the console's browser shell)");
  }
  Status made = initSignIn(p, o);
  if (made) made = p.Save(path);
  if (!made) {
    // The key was this init's own (its name is fresh): nothing of a failed
    // init stays behind.
    if (keyed) (void)devkey::KeyRemove(p.KeyStore, p.KeyName);
    return Fail(made.error());
  }
  return InitResult{std::move(p), std::move(kid)};
}

Status RemoveProfile(const std::string& path) {
  Result<Profile> p = Load(path);
  if (!p) return IsNotExist(p.error()) ? Status(Ok()) : Status(Fail(p.error()));
  KORVEL_TRY(devkey::KeyRemove(p->KeyStore, p->KeyName));
  for (const std::string& file : {path, CtrLockFile(path)})
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return Fail(fmt::format("removing {}: {}", file, std::strerror(errno)));
  return Ok();
}

Status initSignIn(Profile& p, const InitOptions& o) {
  std::optional<URLParts> u = SplitURL(p.API);
  if (!u || !u->has_authority || u->hostname.empty())
    return Fail(fmt::format("--api {} isn't a URL", Quote(p.API)));
  p.RPID = u->hostname;
  // A passkey's origin is https and names no port, whatever the API's
  // scheme and port (a local run's API is plain http on a loopback port):
  // the one origin on the API's host that the relying-party rule accepts.
  const bool v6 = u->hostname.find(':') != std::string::npos;
  p.RPOrigin = "https://" + (v6 ? "[" + u->hostname + "]" : u->hostname);
  if (!o.RPID.empty()) p.RPID = o.RPID;
  if (!o.RPOrigin.empty()) p.RPOrigin = o.RPOrigin;
  // Every passkey use of the profile checks its relying party by this rule:
  // one it would refuse is refused now, before the file exists, whatever
  // the key.
  KORVEL_TRY(p.RelyingPartyID());
  if (o.SSOIssuer.empty() != o.SSOClientID.empty())
    return Fail("--sso-issuer and --sso-client-id go together");
  if (!o.SSOIssuer.empty()) {
    std::string scope = o.SSOScope.empty() ? "api://" + o.SSOClientID + "/.default" : o.SSOScope;
    p.SSO = signin::SSO{o.SSOIssuer, o.SSOClientID, std::move(scope)};
  }
  return Ok();
}

bool keyIsHardware(const Profile& p) {
  Result<std::shared_ptr<devkey::DeviceKey>> key = devkey::OpenKey(p.KeyStore, p.KeyName, false);
  if (!key) return false;
  // A key storage provider's key (Windows) or a key held by a TPM reached
  // through tpm2-tss (Linux): each passed its own hardware check.
  const auto* provider = dynamic_cast<const devkey::Key*>(key->get());
  const auto* tpm = dynamic_cast<const devkey::TPMKey*>(key->get());
  const bool hardware =
      (provider != nullptr && provider->Hardware()) || (tpm != nullptr && tpm->Hardware());
  (void)(*key)->Close();
  return hardware;
}

std::string KeyKind(const Profile& p) {
  if (!p.KeyName.empty() && p.KeyStore == "browser") return "browser";
  if (!p.KeyName.empty() && p.KeyStore.empty() && p.seed.empty() && keyIsHardware(p)) return "tpm";
  return "software";
}

Result<std::string> DeviceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0)
    return Fail(fmt::format("the computer's name: {}", std::strerror(errno)));
  return std::string(buf);
}

}  // namespace korvel::cliprofile
