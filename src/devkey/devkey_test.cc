/*
 * Exercises the provider-backed Key, the choice of key store with its key check, and the broker's
 * error texts. FakeProvider takes the place of the platform's key storage: a test turns one of its
 * knobs, calls Key::Open or Sign, then looks at the fake's stored keys, open handles and
 * used_freed flag to see what the Key did. Its handle table ties this together: give adds an
 * entry, take removes it and nameOf looks it up, so a leaked, twice freed or stale handle becomes
 * visible. The store test swaps the global openers for its own and must set them back.
 */
#include "devkey/devkey.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "base/sha256.h"
#include "devkey/keystore.h"
#include "devkey/tpmbroker.h"
#include "tpm/testing/swtpm.h"

namespace korvel::devkey {
namespace devkey_test {

constexpr SecStatus kFakeFail = 0x80090009;  // any failure the provider may give

// A key storage provider in memory: persisted keys by name, handles that
// must be freed exactly once, and a knob per failure the Key must handle.
class FakeProvider : public Provider {
 public:
  struct Stored {
    Bytes x, y;
    // An export policy that was never set reads 99 rather than 0, so it can't be mistaken for a
    // written zero.
    uint32_t usage = 0, usage_flags = 0, export_policy = 99, export_flags = 0;
    // False from creation until FinalizeKey; until then Persisted and OpenKey treat the entry as
    // no key at all.
    bool finalized = false;
  };
  // Knobs.
  SecStatus open_provider = 0, open_key = 0, create = 0, finalize = 0, impl_read = 0, sign = 0,
            export_public = 0;
  // SetProperty fails for this one property and takes the others, so the usage and the export
  // policy can each be refused alone.
  std::string failing_property;
  uint32_t impl_type = kImplHardware;
  bool private_exportable = false;
  // The sizes the fake reports: 72 is an 8-byte header and two 32-byte coordinates, 64 is r and s
  // at 32 bytes each.
  size_t public_blob = 72, signature = 64;

  std::map<std::string, Stored> keys;
  std::vector<Digest> signed_digests;
  // Set under mu_ in nameOf but read by the tests without that lock, hence atomic.
  std::atomic<bool> used_freed{false};

  // A key persists once finalized, as with a platform provider.
  bool Persisted(std::string_view name) const {
    auto it = keys.find(std::string(name));
    return it != keys.end() && it->second.finalized;
  }
  // Counts provider handles as well as key handles, so zero means the Key gave back both.
  size_t OpenHandles() const {
    std::lock_guard lock(mu_);
    return handles_.size();
  }
  // Handles are numbered from 1, so a next_ other than 1 means one was given out. An open that
  // fails gives out none and doesn't count.
  bool Touched() const { return next_ != 1; }

  SecStatus OpenStorageProvider(Handle* prov, std::string_view name) override {
    EXPECT_EQ(name, kProviderName);
    if (open_provider) return open_provider;
    *prov = give("");
    return 0;
  }
  SecStatus OpenKey(Handle, Handle* key, std::string_view name) override {
    if (open_key) return open_key;
    if (!Persisted(name)) return kNteBadKeyset;
    *key = give(std::string(name));
    return 0;
  }
  SecStatus CreatePersistedKey(Handle, Handle* key, std::string_view alg,
                               std::string_view name) override {
    EXPECT_EQ(alg, kAlgP256);
    if (create) return create;
    Stored s;
    s.x = Bytes(32, 0x11);
    s.y = Bytes(32, 0x22);
    // Replaces an entry of the same name. The new one isn't finalized, so it doesn't persist yet.
    keys[std::string(name)] = s;
    *key = give(std::string(name));
    return 0;
  }
  SecStatus SetProperty(Handle obj, std::string_view prop, uint32_t value,
                        uint32_t flags) override {
    if (prop == failing_property) return kFakeFail;
    // A provider handle or a freed one has the empty name, under which no key is stored, so
    // keys.at throws instead of adding an entry.
    Stored& s = keys.at(nameOf(obj));
    if (prop == kPropKeyUsage) {
      s.usage = value;
      s.usage_flags = flags;
    } else if (prop == kPropExportPolicy) {
      s.export_policy = value;
      s.export_flags = flags;
    }
    return 0;
  }
  SecStatus GetProperty(Handle obj, std::string_view prop, uint32_t* value) override {
    EXPECT_EQ(prop, kPropImplType);
    // A freed handle gives the empty name too, but it also sets used_freed, which the refusal
    // cases check.
    EXPECT_EQ(nameOf(obj), "");  // asked of the provider handle
    if (impl_read) return impl_read;
    *value = impl_type;
    return 0;
  }
  SecStatus FinalizeKey(Handle key) override {
    if (finalize) return finalize;
    keys.at(nameOf(key)).finalized = true;
    return 0;
  }
  SecStatus ExportKey(Handle key, std::string_view type, std::span<uint8_t> out,
                      uint32_t* written) override {
    const Stored& s = keys.at(nameOf(key));
    Bytes blob;
    if (type == kBlobPrivate) {
      if (!private_exportable) return kFakeFail;
      blob = Bytes(104, 0x33);
    } else {
      if (export_public) return export_public;
      blob = {'E', 'C', 'S', '1', 32, 0, 0, 0};
      blob.insert(blob.end(), s.x.begin(), s.x.end());
      blob.insert(blob.end(), s.y.begin(), s.y.end());
      // The header's 8 bytes, X and Y make 72, so the default changes nothing; 71 cuts the last
      // byte of Y, and a larger value pads with 0x44.
      blob.resize(public_blob, 0x44);
    }
    *written = static_cast<uint32_t>(blob.size());
    // An empty out asks only for the size. A buffer that is too short gets what fits, while
    // written still tells the full length.
    if (!out.empty()) std::copy_n(blob.begin(), std::min(out.size(), blob.size()), out.begin());
    return 0;
  }
  SecStatus SignHash(Handle key, std::span<const uint8_t> digest, std::span<uint8_t> out,
                     uint32_t* written) override {
    (void)nameOf(key);
    if (sign) return sign;
    *written = static_cast<uint32_t>(signature);
    // Only a call with a buffer counts as signing. A size query records no digest, so a Sign that
    // asks for the size first still leaves a single entry.
    if (!out.empty()) {
      // Signing threads share the vector, so it takes the same lock as the handles. nameOf has
      // released it by now, which matters because one thread can't lock a std::mutex twice.
      std::lock_guard lock(mu_);
      Digest d;
      std::copy_n(digest.begin(), 32, d.begin());
      signed_digests.push_back(d);
      std::fill(out.begin(), out.end(), digest[0]);
    }
    return 0;
  }
  SecStatus DeleteKey(Handle key) override {
    // The name has to be looked up before take drops the handle. Deleting uses the handle up, so a
    // FreeObject after it would fail the expectation in take.
    keys.erase(nameOf(key));
    take(key);
    return 0;
  }
  SecStatus FreeObject(Handle obj) override {
    take(obj);
    return 0;
  }

 private:
  Handle give(std::string name) {
    std::lock_guard lock(mu_);
    Handle h = next_++;
    handles_[h] = std::move(name);
    return h;
  }
  void take(Handle h) {
    std::lock_guard lock(mu_);
    // erase tells how many entries went: 1 for a live handle, 0 for one already freed or never
    // given out.
    EXPECT_EQ(handles_.erase(h), 1u) << "handle " << h << " freed twice";
  }
  std::string nameOf(Handle h) {
    std::lock_guard lock(mu_);
    auto it = handles_.find(h);
    if (it == handles_.end()) {
      // The call goes on with an empty name; the flag stays set for the test to find afterwards,
      // even when the use happened on another thread.
      used_freed = true;
      return "";
    }
    return it->second;
  }

  mutable std::mutex mu_;
  std::map<Handle, std::string> handles_;
  Handle next_ = 1;
};

// For failure statuses only: it takes the error without asking whether there is one.
std::string StatusText(SecStatus s) { return check(s).error().text(); }

}  // namespace devkey_test

namespace {

using namespace devkey_test;

TEST(DeviceKeyOpen, CreatesAndChecksAHardwareKey) {
  auto p = std::make_shared<FakeProvider>();
  Result<std::shared_ptr<Key>> k = Key::Open(p, "korvel-u1", true);
  ASSERT_TRUE(k) << k.error().text();
  EXPECT_TRUE((*k)->Created());
  EXPECT_TRUE((*k)->Hardware());
  protocol::PublicKey pub = (*k)->Public();
  EXPECT_EQ(pub.Alg, "es256");
  // The uncompressed point: 0x04, then X and Y as the fake made them, 1 + 32 + 32 = 65 bytes.
  Bytes want = {0x04};
  want.insert(want.end(), 32, 0x11);
  want.insert(want.end(), 32, 0x22);
  EXPECT_EQ(pub.Raw, want);
  const FakeProvider::Stored& s = p->keys.at("korvel-u1");
  EXPECT_EQ(s.usage, kUsageSigning);
  EXPECT_EQ(s.export_policy, kExportNever);
  EXPECT_EQ(s.usage_flags, kPersistFlag);
  EXPECT_EQ(s.export_flags, kPersistFlag);
  EXPECT_TRUE(s.finalized);
  ASSERT_TRUE((*k)->Close());
  EXPECT_EQ(p->OpenHandles(), 0u);

  // Opened again it exists: not created by this open.
  k = Key::Open(p, "korvel-u1", false);
  ASSERT_TRUE(k);
  EXPECT_FALSE((*k)->Created());
  EXPECT_EQ((*k)->Public(), pub);
}

TEST(DeviceKeyOpen, RefusalsLeaveNothingBehind) {
  struct Case {
    const char* name;
    std::function<void(FakeProvider&)> setup;
    bool existing;  // the key is there before the open
    bool create;
    std::string want;
    // The error the refusal must still be recognised as beneath its added text; null where the
    // text alone is checked.
    const Error* is = nullptr;
    // Set for the cases whose key was there before the open: a refusal must leave such a key in
    // place.
    bool key_remains = false;
  } cases[] = {
      {"no provider", [](FakeProvider& p) { p.open_provider = 0x80090030; }, false, true,
       "devkey: no TPM-held device key on this platform: ncrypt: SECURITY_STATUS 0x80090030",
       &kErrNoTPM},
      {"missing without create", nullptr, false, false, "devkey: no such key", &kErrNoSuchKey},
      {"open fails otherwise", [](FakeProvider& p) { p.open_key = kFakeFail; }, true, false,
       "NCryptOpenKey(k1): ncrypt: SECURITY_STATUS 0x80090009", nullptr, true},
      {"creation refused", [](FakeProvider& p) { p.create = 0x80090029; }, false, true,
       "devkey: no TPM-held device key on this platform: NCryptCreatePersistedKey: ncrypt: "
       "SECURITY_STATUS 0x80090029",
       &kErrNoTPM},
      {"usage not set", [](FakeProvider& p) { p.failing_property = kPropKeyUsage; }, false, true,
       "NCryptSetProperty(Key Usage): ncrypt: SECURITY_STATUS 0x80090009"},
      {"export policy not set", [](FakeProvider& p) { p.failing_property = kPropExportPolicy; },
       false, true, "NCryptSetProperty(Export Policy): ncrypt: SECURITY_STATUS 0x80090009"},
      {"not finalized", [](FakeProvider& p) { p.finalize = kFakeFail; }, false, true,
       "NCryptFinalizeKey: ncrypt: SECURITY_STATUS 0x80090009"},
      // The hardware check deletes a key this open made, never one that was there.
      {"software key made now", [](FakeProvider& p) { p.impl_type = 0x2; }, false, true,
       "devkey: the key isn't held in hardware (impl type 0x2): refused"},
      {"software key that was there", [](FakeProvider& p) { p.impl_type = 0x1a; }, true, true,
       "devkey: the key isn't held in hardware (impl type 0x1a): refused", nullptr, true},
      {"exportable key made now", [](FakeProvider& p) { p.private_exportable = true; }, false, true,
       "devkey: the key's private half can be exported: refused"},
      {"impl type unreadable", [](FakeProvider& p) { p.impl_read = kFakeFail; }, false, true,
       "NCryptGetProperty(Impl Type): ncrypt: SECURITY_STATUS 0x80090009"},
      {"public blob unreadable", [](FakeProvider& p) { p.export_public = kFakeFail; }, true, false,
       "NCryptExportKey(ECCPUBLICBLOB): ncrypt: SECURITY_STATUS 0x80090009", nullptr, true},
      {"short public blob", [](FakeProvider& p) { p.public_blob = 71; }, true, false,
       "devkey: unexpected public blob (71 bytes)", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = std::make_shared<FakeProvider>();
    // Stored as finalized, so OpenKey finds it like a key made in an earlier run.
    if (c.existing) p->keys["k1"] = {.x = Bytes(32, 1), .y = Bytes(32, 2), .finalized = true};
    if (c.setup) c.setup(*p);
    Result<std::shared_ptr<Key>> k = Key::Open(p, "k1", c.create);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), c.want);
    if (c.is) {
      EXPECT_TRUE(Is(k.error(), *c.is));
    }
    // Where no key may remain, this holds both for an entry that was deleted and for one that was
    // never finalized, since Persisted counts neither.
    EXPECT_EQ(p->Persisted("k1"), c.key_remains);
    EXPECT_EQ(p->OpenHandles(), 0u);
    EXPECT_FALSE(p->used_freed);
  }

  // A key needs a name; the provider isn't even opened.
  auto p = std::make_shared<FakeProvider>();
  Result<std::shared_ptr<Key>> k = Key::Open(p, "", true);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().text(), "devkey: a key name is required");
  EXPECT_FALSE(p->Touched());
}

TEST(DeviceKeySign, SignsTheDigestOnceOpen) {
  auto p = std::make_shared<FakeProvider>();
  std::shared_ptr<Key> k = Key::Open(p, "k1", true).value();
  Result<Bytes> sig = k->Sign(AsBytes("message"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 64u);
  ASSERT_EQ(p->signed_digests.size(), 1u);
  // The provider is given SHA-256 of the message, not the message itself: hashing is the Key's
  // part.
  EXPECT_EQ(p->signed_digests[0], Sha256("message"));

  struct Case {
    size_t size;
    SecStatus status;
    std::string want;
  } cases[] = {
      {70, 0, "devkey: the provider returned a 70-byte signature"},
      {0, 0, "devkey: the provider returned a 0-byte signature"},
      {64, kFakeFail, "NCryptSignHash: ncrypt: SECURITY_STATUS 0x80090009"},
  };
  for (const Case& c : cases) {
    // The Key still holds this provider, so a knob turned now reaches its next Sign without a new
    // open. The failing status comes with a good size of 64, so the status alone has to cause that
    // refusal.
    p->signature = c.size;
    p->sign = c.status;
    Result<Bytes> bad = k->Sign(AsBytes("m"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().text(), c.want);
  }

  ASSERT_TRUE(k->Close());
  // Closing again must succeed without freeing again; a second free of the same handle would fail
  // in take.
  ASSERT_TRUE(k->Close());
  EXPECT_FALSE(k->Hardware());
  Result<Bytes> closed = k->Sign(AsBytes("m"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().text(), "devkey: closed");
  EXPECT_EQ(p->OpenHandles(), 0u);
}

TEST(DeviceKeySign, CloseWhileOthersSignNeverUsesAFreedHandle) {
  auto p = std::make_shared<FakeProvider>();
  std::shared_ptr<Key> k = Key::Open(p, "k1", true).value();
  std::atomic<int> signed_ok{0}, closed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        Result<Bytes> s = k->Sign(AsBytes("m"));
        if (s)
          signed_ok++;
        else if (s.error().text() == "devkey: closed")
          closed++;
      }
    });
  // Gives the threads time to start, so that Close tends to land among running signatures. The
  // checks below hold wherever it lands.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(k->Close());
  for (std::thread& t : ts) t.join();
  // Each of the 4 times 200 calls must either sign or report that the key is closed. Another error
  // is counted by neither counter and brings the sum below 800.
  EXPECT_EQ(signed_ok + closed, 800);
  EXPECT_FALSE(p->used_freed);
}

// A device key that only records being closed.
class RecordingKey : public DeviceKey {
 public:
  // The flag belongs to the caller and must outlive the key, which writes through the pointer on
  // Close.
  explicit RecordingKey(bool* closed) : closed_(closed) {}
  // A fixed algorithm and fixed bytes, so the test can work out the expected Kid by itself.
  protocol::PublicKey Public() const override { return {"ed25519", Bytes(32, 7)}; }
  Result<Bytes> Sign(std::span<const uint8_t>) const override { return Bytes(64); }
  Status Close() override {
    *closed_ = true;
    return Ok();
  }

 private:
  bool* closed_;
};

TEST(DeviceKeyStore, TheStoreChoosesTheOpener) {
  // Where no TPM answers, the TPM key store has no key.
  if (!std::filesystem::exists("/dev/tpmrm0")) {
    tpm::testing::ScopedEnv tcti(tpm::kTctiEnv, nullptr);
    Result<std::shared_ptr<DeviceKey>> tpm = OpenKey("", "k1", true);
    ASSERT_FALSE(tpm);
    EXPECT_TRUE(Is(tpm.error(), kErrNoTPM));
  }
  // The name is checked before a TPM is looked for, so the text is the same with or without one.
  EXPECT_EQ(OpenKey("", "", true).error().text(), "devkey: a key name is required");

  // No browser opener is installed at this point. OpenKey has to notice that, since calling an
  // empty std::function throws.
  Result<std::shared_ptr<DeviceKey>> browser = OpenKey("browser", "k1", false);
  ASSERT_FALSE(browser);
  EXPECT_TRUE(Is(browser.error(), kErrBrowserKey));
  EXPECT_EQ(browser.error().text(),
            "this profile's key is kept by a browser: sign in there, or with korvel login on this "
            "computer");
  EXPECT_EQ(OpenKey("vault", "k1", false).error().text(),
            "the profile's key store \"vault\" isn't one this build knows");

  // Installed openers are used, and the key check closes what it opened.
  bool closed = false;
  std::vector<std::pair<std::string, bool>> asked;
  // The openers are globals that the other tests of the program use too, so their values are kept
  // for putting back.
  Opener saved_tpm = TPMOpener, saved_browser = BrowserOpener;
  TPMOpener = [&](std::string_view name, bool create) -> Result<std::shared_ptr<DeviceKey>> {
    asked.emplace_back("tpm " + std::string(name), create);
    return std::shared_ptr<DeviceKey>(std::make_shared<RecordingKey>(&closed));
  };
  BrowserOpener = [&](std::string_view name, bool create) -> Result<std::shared_ptr<DeviceKey>> {
    asked.emplace_back("browser " + std::string(name), create);
    return Fail(kErrNoSuchKey);
  };
  Result<std::string> kid = CheckKey("", "k2");
  Result<std::string> gone = CheckKey("browser", "k3");
  // Restored ahead of the first ASSERT that could leave the test: the lambdas refer to closed and
  // asked, which are gone once it returns.
  TPMOpener = saved_tpm;
  BrowserOpener = saved_browser;
  ASSERT_TRUE(kid);
  EXPECT_EQ(*kid, protocol::Kid("ed25519", Bytes(32, 7)));
  EXPECT_TRUE(closed);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrNoSuchKey));
  // create is false in both entries: a key check must not make the key it looks for.
  EXPECT_EQ(asked,
            (std::vector<std::pair<std::string, bool>>{{"tpm k2", false}, {"browser k3", false}}));
}

TEST(DeviceKeyBroker, ErrorTexts) {
  // Waiting time is rounded up to whole minutes: 61 gives 2, 60 gives 1 and 0 stays 0. Without a
  // TPMRC the text has no parenthesis.
  struct Case {
    korvel::Error err;
    std::string want;
  } cases[] = {
      {tpmbroker::ErrLockedOut{61}.AsError(),
       "too many wrong PINs on this computer: try again in 2 minutes"},
      {tpmbroker::ErrLockedOut{60}.AsError(),
       "too many wrong PINs on this computer: try again in 1 minutes"},
      {tpmbroker::ErrLockedOut{0}.AsError(),
       "too many wrong PINs on this computer: try again in 0 minutes"},
      {tpmbroker::Error{.Code = "backoff", .Message = "wait", .TPMRC = 0x921}.AsError(),
       "korvel-tpmd: backoff (TPM 0x921): wait"},
      {tpmbroker::Error{.Code = "backoff", .Message = "wait"}.AsError(),
       "korvel-tpmd: backoff: wait"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.text(), c.want);

  // Found by type through a wrap.
  korvel::Error wrapped = korvel::Error::Prefix(
      "passkey", tpmbroker::Error{.Code = "backoff", .Message = "m", .RetryAfter = 5}.AsError());
  const tpmbroker::Error* e = As<tpmbroker::Error>(wrapped);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "backoff");
  EXPECT_EQ(e->RetryAfter, 5);
  // As gives null for a type that isn't in the chain, so a lockout can be told from the broker's
  // other errors.
  EXPECT_EQ(As<tpmbroker::ErrLockedOut>(wrapped), nullptr);
  // The status is padded to eight hex digits: 0x1 prints as 0x00000001.
  EXPECT_EQ(StatusText(0x1), "ncrypt: SECURITY_STATUS 0x00000001");
}

}  // namespace
}  // namespace korvel::devkey
