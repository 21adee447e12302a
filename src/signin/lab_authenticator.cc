/*
 * Answers passkey requests in software in builds with KORVEL_LAB_PASSKEY set, and refuses to open
 * an authenticator in other builds. Lab holds nothing but the file's path between calls. Assert,
 * Register and Delete each load the whole store with Read, work on that copy and save it with
 * Write, so a key's signature counter has to reach the file before an answer is returned. The
 * builders in signin/passkey.h turn the results into JSON.
 */
#include "signin/lab_authenticator.h"

#if defined(KORVEL_LAB_PASSKEY) && KORVEL_LAB_PASSKEY
#include <boost/describe.hpp>

#include "auth/testing/authenticator.h"
#include "base/file.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "crypto/key.h"
#endif

namespace korvel::signin {

#if defined(KORVEL_LAB_PASSKEY) && KORVEL_LAB_PASSKEY

namespace lab_authenticator_cc {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// One stored passkey. Register fills it by position, so the order of the members matters there.
struct Cred {
  std::string rp_id;
  Bytes id;
  Bytes key;  // the P-256 scalar
  Bytes aaguid;
  Bytes user;
  uint32_t counter = 0;
};
// Boost.Describe sees just the members listed here, so a field added to Cred has to be added to
// this list too.
BOOST_DESCRIBE_STRUCT(Cred, (), (rp_id, id, key, aaguid, user, counter))

struct Store {
  // Oldest first: Register appends, and Assert relies on that order to find the newest.
  std::vector<Cred> credentials;
};
BOOST_DESCRIBE_STRUCT(Store, (), (credentials))

Result<Store> Read(const std::string& path) {
  Result<std::string> text = ReadFile(path);
  if (!text) {
    // A missing file is an empty store, so the first Register can create it. Other read errors
    // stop the operation before Write could replace the file with an empty one.
    if (IsNotExist(text.error())) return Store{};
    return Fail(Error::Prefix("signin: lab authenticator", text.error()));
  }
  Store s;
  if (auto st = json::Unmarshal(*text, &s); !st)
    return Fail(Error::Prefix("signin: lab authenticator " + path, st.error()));
  return s;
}

// The file holds raw private keys, hence the owner-only mode.
Status Write(const std::string& path, const Store& s) {
  if (auto st = WriteFileDurable(path, json::Marshal(s), 0600); !st)
    return Fail(Error::Prefix("signin: lab authenticator", st.error()));
  return Ok();
}

// Rebuilds the signer for c from its stored key and counter. keep owns the object, so the caller
// must hold keep as long as it uses the returned pointer.
Result<auth::testing::SoftAuthenticator*> Soft(
    const Cred& c, std::unique_ptr<auth::testing::SoftAuthenticator>& keep) {
  std::optional<crypto::PrivateKey> key = crypto::PrivateKey::P256(c.key);
  if (!key) return Fail("signin: lab authenticator: a stored key is broken");
  keep = std::make_unique<auth::testing::SoftAuthenticator>(std::move(*key), c.id, c.aaguid,
                                                            c.counter);
  return keep.get();
}

class Lab final : public Authenticator, public Deleter {
 public:
  explicit Lab(std::string path) : path_(std::move(path)) {}

  Result<json::RawJson> Assert(const RP& rp, std::span<const uint8_t> challenge,
                               const std::vector<Bytes>& allow) override {
    Store s = KORVEL_TRY(Read(path_));
    // The newest matching credential answers, as a platform picks one.
    Cred* pick = nullptr;
    // There is no break, so a later match replaces an earlier one: with matches at 0 and 2, the
    // one at 2 is used. pick points into s.credentials, which must not be resized while pick is in
    // use.
    for (Cred& c : s.credentials) {
      if (c.rp_id != rp.id) continue;
      // An empty allow list lets every passkey of this relying party through; otherwise the id
      // must be in the list.
      bool allowed = allow.empty();
      for (const Bytes& a : allow) allowed = allowed || a == c.id;
      if (allowed) pick = &c;
    }
    if (!pick)
      return Fail(
          Error::Wrap(kErrPromptCancelled, "the lab authenticator holds no passkey for " + rp.id));
    std::unique_ptr<auth::testing::SoftAuthenticator> keep;
    auth::testing::SoftAuthenticator* soft = KORVEL_TRY(Soft(*pick, keep));
    // The same string is signed and returned, because the signature covers its exact bytes.
    const std::string cdj = ClientDataJSON("webauthn.get", challenge, rp.origin);
    auth::testing::AuthDataOpts ad;
    ad.rp_id = rp.id;
    auto [auth_data, sig] = soft->SignOver(cdj, ad);
    // pick changes s in place. If the Write below fails, no assertion is returned, so an answer
    // doesn't go out with a counter the file lacks.
    pick->counter = soft->counter();
    KORVEL_TRY(Write(path_, s));
    return AssertionJSON(pick->id, cdj, auth_data, sig, pick->user);
  }

  Result<json::RawJson> Register(const RP& rp, const User& user,
                                 std::span<const uint8_t> challenge) override {
    Store s = KORVEL_TRY(Read(path_));
    Result<crypto::PrivateKey> key = crypto::PrivateKey::Generate(crypto::KeyType::kP256);
    if (!key) return Fail(Error::Prefix("signin: lab authenticator", key.error()));
    // The private key bytes are copied here, before the next statement moves the key away.
    Cred c{rp.id, RandomBytes(16), key->RawPrivate(), RandomBytes(16), user.id, 0};
    auth::testing::SoftAuthenticator soft(std::move(*key), c.id, c.aaguid, 0);
    auth::testing::AuthDataOpts ad;
    ad.rp_id = rp.id;
    const Bytes att = soft.NoneAttestation(ad);
    c.counter = soft.counter();
    const std::string cdj = ClientDataJSON("webauthn.create", challenge, rp.origin);
    s.credentials.push_back(c);
    KORVEL_TRY(Write(path_, s));
    return RegistrationJSON(c.id, cdj, att, std::nullopt);
  }

  Status Delete(std::span<const uint8_t> credential_id) override {
    // An empty id would equal a stored empty id, so it is refused before the file is read.
    if (credential_id.empty()) return Fail("signin: no passkey named to delete");
    Store s = KORVEL_TRY(Read(path_));
    // The four-iterator std::equal also compares lengths, so a prefix of an id doesn't match. An
    // unknown id removes nothing and still ends in Ok.
    std::erase_if(s.credentials, [&](const Cred& c) {
      return std::equal(c.id.begin(), c.id.end(), credential_id.begin(), credential_id.end());
    });
    return Write(path_, s);
  }

 private:
  std::string path_;
};

}  // namespace lab_authenticator_cc

bool LabBuild() { return true; }

// Doesn't touch the file, so an unusable path shows up at the first operation.
Result<std::shared_ptr<Authenticator>> OpenLabAuthenticator(const std::string& path) {
  return std::make_shared<lab_authenticator_cc::Lab>(path);
}

#else

bool LabBuild() { return false; }

Result<std::shared_ptr<Authenticator>> OpenLabAuthenticator(const std::string&) {
  return Fail("signin: the lab authenticator isn't in this build");
}

#endif

}  // namespace korvel::signin
