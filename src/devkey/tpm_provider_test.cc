#include "devkey/tpm_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/encoding.h"
#include "signer/tpm/testing/swtpm.h"

namespace korvel::devkey {
namespace {

class DeviceKeyTPM : public signer::testing::SwTPMTest {
 protected:
  void SetUp() override {
    SwTPMTest::SetUp();
    dir = signer::testing::MakeTempDir("devkey-tpm") + "/keys";
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path());
  }
  std::shared_ptr<Provider> Provider_() { return NewTPMProvider(tpm().Opener(), dir); }
  std::string dir;
};

TEST_F(DeviceKeyTPM, MakesAHardwareKeyThatSignsAndPersists) {
  std::shared_ptr<Key> k = Key::Open(Provider_(), "korvel-dev1", true).value();
  EXPECT_TRUE(k->Created());
  protocol::PublicKey pub = k->Public();
  EXPECT_EQ(pub.Alg, "es256");
  ASSERT_EQ(pub.Raw.size(), 65u);
  EXPECT_EQ(pub.Raw[0], 0x04);
  ASSERT_TRUE(pub.Validate());

  // More signatures than the TPM holds objects: each load is flushed again.
  for (int i = 0; i < 5; i++) {
    std::string msg = "request " + std::to_string(i);
    Bytes sig = k->Sign(AsBytes(msg)).value();
    EXPECT_TRUE(pub.VerifySig(AsBytes(msg), sig)) << i;
    EXPECT_FALSE(pub.VerifySig(AsBytes("other"), sig));
  }
  ASSERT_TRUE(k->Close());

  struct stat st {};
  ASSERT_EQ(::stat((dir + "/korvel-dev1.tpmkey").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Another provider (another process's channel) opens the same key.
  std::shared_ptr<Key> again = Key::Open(Provider_(), "korvel-dev1", false).value();
  EXPECT_FALSE(again->Created());
  EXPECT_EQ(again->Public(), pub);
  Bytes sig = again->Sign(AsBytes("later")).value();
  EXPECT_TRUE(pub.VerifySig(AsBytes("later"), sig));
}

TEST_F(DeviceKeyTPM, MissingOrUnnamableKeys) {
  Result<std::shared_ptr<Key>> missing = Key::Open(Provider_(), "korvel-none", false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNoSuchKey));
  EXPECT_FALSE(std::filesystem::exists(dir + "/korvel-none.tpmkey"));

  for (const char* name : {"../escape", ".hidden", "a/b"}) {
    Result<std::shared_ptr<Key>> bad = Key::Open(Provider_(), name, true);
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().text(),
              fmt::format("NCryptOpenKey({}): ncrypt: SECURITY_STATUS 0x80090027", name));
  }

  // No TPM to reach: the provider doesn't open.
  Result<std::shared_ptr<Key>> none = Key::Open(
      NewTPMProvider([]() -> Result<signer::TPMChannel> { return Fail("no device"); }, dir),
      "korvel-dev1", true);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoTPM));
  EXPECT_EQ(none.error().text(),
            "devkey: no TPM-held device key on this platform: ncrypt: SECURITY_STATUS 0x80090030");
}

}  // namespace
}  // namespace korvel::devkey
