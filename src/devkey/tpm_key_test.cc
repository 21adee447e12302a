/*
 * Tests the TPM key store against software TPMs run for the purpose, with key files in a temporary
 * folder. The fixture supplies a store bound to its TPM and folder; a test makes a key, then
 * changes the file, the TPM or the environment and opens the key again. Most checks come in pairs:
 * the error the caller sees, and the bytes or absence of the key file afterwards.
 * KeyFileWithAttributes asks the TPM directly for keys the store itself would not make, so that
 * its checks on loaded keys can be reached.
 */
#include "devkey/tpm_key.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_mu.h>
#include <unistd.h>

#include <boost/describe.hpp>
#include <filesystem>

#include "base/dir.h"
#include "base/file.h"
#include "base/json.h"
#include "base/json_impl.h"
#include "base/random.h"
#include "crypto/key.h"
#include "devkey/keystore.h"
#include "tpm/esys.h"
#include "tpm/srk.h"
#include "tpm/testing/swtpm.h"

namespace korvel::devkey {
namespace tpm_key_test {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

using tpm::testing::ScopedEnv;
using tpm::testing::SwTPM;

// Has blanks in it, so the file name differs from the key name and the escaping is exercised too.
constexpr std::string_view kName = "Korvel admin o1 ab12cd34";

// The same three fields as the store's own record, which is private to its source file. The field
// names must match, as they are the JSON keys.
struct RawFile {
  std::string name;
  Bytes pub;
  Bytes priv;
};
BOOST_DESCRIBE_STRUCT(RawFile, (), (name, pub, priv))

bool Verifies(const protocol::PublicKey& pub, std::span<const uint8_t> msg,
              std::span<const uint8_t> sig) {
  // Bytes that aren't a valid point give no key, and the answer is then false rather than a crash.
  std::optional<crypto::PublicKey> k = crypto::PublicKey::P256Point(pub.Raw);
  return k && k->VerifyES256Raw(msg, sig);
}

// A key file for a key the TPM makes with the given attributes, as a file
// this store did not write (the attributes are the test's).
Result<std::string> KeyFileWithAttributes(tpm::TPMChannel& ch, std::string_view name,
                                          TPMA_OBJECT attrs) {
  ESYS_CONTEXT* esys = ch.esys();
  ESYS_TR srk = KORVEL_TRY(tpm::CreateSRK(esys));
  // The storage root key takes up one of the TPM's few slots for loaded objects, so it must be
  // flushed on the error returns as well.
  tpm::FlushOnExit flush(esys, srk);
  TPM2B_SENSITIVE_CREATE sens{};
  TPM2B_PUBLIC in{};
  in.publicArea.type = TPM2_ALG_ECC;
  in.publicArea.nameAlg = TPM2_ALG_SHA256;
  // Passed on unchanged; the TPM itself refuses combinations it doesn't allow, which comes back as
  // the create error below.
  in.publicArea.objectAttributes = attrs;
  TPMS_ECC_PARMS& e = in.publicArea.parameters.eccDetail;
  e.symmetric.algorithm = TPM2_ALG_NULL;
  // A key that also decrypts takes no signing scheme of its own.
  e.scheme.scheme = (attrs & TPMA_OBJECT_DECRYPT) ? TPM2_ALG_NULL : TPM2_ALG_ECDSA;
  if (!(attrs & TPMA_OBJECT_DECRYPT)) e.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
  e.curveID = TPM2_ECC_NIST_P256;
  e.kdf.scheme = TPM2_ALG_NULL;
  TPM2B_DATA outside{};
  TPML_PCR_SELECTION none{};
  tpm::EsysPtr<TPM2B_PRIVATE> priv;
  tpm::EsysPtr<TPM2B_PUBLIC> pub;
  TSS2_RC rc = Esys_Create(esys, srk, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sens, &in,
                           &outside, &none, &priv, &pub, nullptr, nullptr, nullptr);
  if (rc != TSS2_RC_SUCCESS) return Fail(tpm::TSSError("create", rc));
  RawFile f{.name = std::string(name)};
  // Large enough for either area. They are marshalled one at a time, each from the start of the
  // buffer.
  uint8_t buf[sizeof(TPM2B_PUBLIC) + sizeof(TPM2B_PRIVATE)];
  size_t off = 0;
  if (Tss2_MU_TPM2B_PUBLIC_Marshal(pub.p, buf, sizeof buf, &off) != TSS2_RC_SUCCESS)
    return Fail("marshal");
  f.pub.assign(buf, buf + off);
  // Marshalling writes at off and moves it on, so without the reset the private area would land
  // behind the public one and the copy would hold both.
  off = 0;
  if (Tss2_MU_TPM2B_PRIVATE_Marshal(priv.p, buf, sizeof buf, &off) != TSS2_RC_SUCCESS)
    return Fail("marshal");
  f.priv.assign(buf, buf + off);
  return json::Marshal(f);
}

class TPMKeyTest : public tpm::testing::SwTPMTest {
 protected:
  void SetUp() override {
    SwTPMTest::SetUp();
    // The keys folder itself isn't made here, so the first key created has to make it, and its
    // mode can be checked.
    dir_ = tpm::testing::MakeTempDir("korvel-tpmkey") + "/keys";
  }
  void TearDown() override {
    // dir_ is the inner folder; removing its parent takes the whole temporary folder away.
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }

  // Allows a software TPM by default, because that is what the tests run on; passing false brings
  // out the refusal.
  TPMKeyStore Store(bool allow_software = true) const {
    return {.open = tpm().Opener(), .dir = dir_, .allow_software = allow_software};
  }
  std::string PathOf(std::string_view name) const { return dir_ + "/" + TPMKeyFileName(name); }
  std::vector<std::string> Files() const { return tpm::testing::FilesIn(dir_); }

  std::string dir_;
};

TEST_F(TPMKeyTest, CreatesSignsAndReopensInAnotherProcess) {
  Result<std::shared_ptr<TPMKey>> made = TPMKey::Open(Store(), kName, true);
  ASSERT_TRUE(made) << made.error().text();
  TPMKey& k = **made;
  EXPECT_TRUE(k.Created());
  EXPECT_TRUE(k.Hardware());
  EXPECT_EQ(k.Public().Alg, "es256");
  ASSERT_EQ(k.Public().Raw.size(), 65u);
  EXPECT_EQ(k.Public().Raw[0], 0x04);
  EXPECT_EQ(Files(), std::vector<std::string>{"Korvel%20admin%20o1%20ab12cd34.json"});
  struct stat st {};
  ASSERT_EQ(::stat(PathOf(kName).c_str(), &st), 0);
  // The low nine bits are the permissions: read and write for the owner alone, and below the
  // folder likewise open to its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  struct stat dst {};
  ASSERT_EQ(::stat(dir_.c_str(), &dst), 0);
  EXPECT_EQ(dst.st_mode & 0777, 0700u);

  const Bytes msg = RandomBytes(100);
  Result<Bytes> sig = k.Sign(msg);
  ASSERT_TRUE(sig) << sig.error().text();
  EXPECT_EQ(sig->size(), 64u);
  EXPECT_TRUE(Verifies(k.Public(), msg, *sig));

  // Another process opens the key from its file with a channel and an
  // object of its own, and signs a message the parent checks.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child reports through the pipe and makes no gtest checks, whose failures the parent
  // wouldn't see. It leaves by _exit, so it runs no destructors and doesn't take down the fixture
  // the parent still uses.
  if (child == 0) {
    ::close(fds[0]);
    Result<std::shared_ptr<TPMKey>> again = TPMKey::Open(Store(), kName, false);
    Result<Bytes> s = again ? (*again)->Sign(AsBytes("from the child")) : Fail(again.error());
    // One line of text: the public key in hex, a blank, the signature in hex. That is 130 + 1 +
    // 128 = 259 characters, and hex has no blank, so the first one separates the two.
    std::string out = again && !(*again)->Created() && s
                          ? HexEncode((*again)->Public().Raw) + " " + HexEncode(*s)
                          : "error";
    (void)WriteAll(fds[1], "pipe", out);
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent's own write end has to be closed before this, or reading to the end of the pipe
  // would never finish.
  Result<std::string> got = ReadAll(fds[0], "pipe");
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(got);
  ASSERT_NE(*got, "error");
  const size_t blank = got->find(' ');
  ASSERT_NE(blank, std::string::npos);
  // The child read the key from the file and the parent made it, so equal points show that the
  // file alone carries the key over.
  EXPECT_EQ(got->substr(0, blank), HexEncode(k.Public().Raw));
  std::optional<Bytes> child_sig = HexDecode(got->substr(blank + 1));
  ASSERT_TRUE(child_sig);
  EXPECT_TRUE(Verifies(k.Public(), AsBytes("from the child"), *child_sig));
}

TEST_F(TPMKeyTest, NameAndMissingKey) {
  EXPECT_EQ(TPMKey::Open(Store(), "", true).error().text(), "devkey: a key name is required");
  Result<std::shared_ptr<TPMKey>> missing = TPMKey::Open(Store(), kName, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNoSuchKey));
  EXPECT_EQ(missing.error().text(), "devkey: no such key");
  // Neither the empty name nor the missing key may leave a file behind.
  EXPECT_TRUE(Files().empty());
  EXPECT_EQ(OpenTPMKey("", true).error().text(), "devkey: a key name is required");
}

TEST_F(TPMKeyTest, CloseIsFinalAndIdempotent) {
  std::shared_ptr<TPMKey> k = *TPMKey::Open(Store(), kName, true);
  EXPECT_TRUE(k->Close());
  EXPECT_TRUE(k->Close());
  EXPECT_FALSE(k->Hardware());
  // The file and the TPM are both still there; only the closed state makes this fail.
  Result<Bytes> sig = k->Sign(AsBytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().text(), "devkey: closed");
}

TEST_F(TPMKeyTest, AChangedKeyFileIsRefusedAndLeftAsItWas) {
  std::shared_ptr<TPMKey> k = *TPMKey::Open(Store(), kName, true);
  const std::string path = PathOf(kName);
  const std::string good = *ReadFile(path);
  RawFile raw;
  // The parsed copy lets a case change one field and write the rest back as it was.
  ASSERT_TRUE(json::Unmarshal(good, &raw));

  struct Case {
    const char* name;
    std::string text;
    // Only the start is compared, as the rest is the TPM's or the JSON reader's own text.
    std::string want_prefix;
  };
  const std::string refused =
      "devkey: the TPM refused the key file " + path + " (changed, or made by another TPM): ";
  const std::string damaged = "devkey: the key file " + path + " is damaged: ";
  std::vector<Case> cases;
  // The last byte and one in the middle, so a change is caught wherever it falls in the wrapped
  // area.
  for (size_t at : {raw.priv.size() - 1, raw.priv.size() / 2}) {
    RawFile f = raw;
    f.priv[at] ^= 0x01;
    cases.push_back({"a byte of the private area", json::Marshal(f), refused});
  }
  {
    RawFile f = raw;
    f.pub[f.pub.size() - 1] ^= 0x01;  // the point's last byte
    cases.push_back({"a byte of the public area", json::Marshal(f), refused});
  }
  {
    RawFile f = raw;
    // Both areas stay good, so the TPM would load this key; the comparison of names has to refuse
    // it.
    f.name = "another key";
    cases.push_back(
        {"another key's name", json::Marshal(f), damaged + "it holds the key \"another key\""});
  }
  {
    std::string t = good;
    // The opening brace becomes a bracket, so the text fails to parse before the TPM is asked
    // about the key.
    t[0] = '[';
    cases.push_back({"not JSON any more", t, damaged});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(WriteFileDurable(path, c.text, 0600));
    // With create set as well: a damaged file must not be taken as a missing key and replaced by a
    // new one.
    for (bool create : {false, true}) {
      Result<std::shared_ptr<TPMKey>> opened = TPMKey::Open(Store(), kName, create);
      ASSERT_FALSE(opened);
      EXPECT_TRUE(opened.error().text().starts_with(c.want_prefix)) << opened.error().text();
      // A damaged key must stay distinct from a computer without a TPM.
      EXPECT_FALSE(Is(opened.error(), kErrNoTPM));
      EXPECT_EQ(*ReadFile(path), c.text);
    }
  }
  // The key held in memory still signs: nothing was read again.
  ASSERT_TRUE(WriteFileDurable(path, good, 0600));
  // With the first bytes back the key opens, so the refusals above came from the changes alone.
  EXPECT_TRUE(TPMKey::Open(Store(), kName, false));
}

TEST_F(TPMKeyTest, AKeyFileOfAnotherTPMIsRefused) {
  auto other = SwTPM::Start();
  ASSERT_TRUE(other) << other.error().text();
  // Same folder and name, another TPM: the file is found and parsed, and only loading it can fail.
  TPMKeyStore theirs = Store();
  theirs.open = (*other)->Opener();
  ASSERT_TRUE(TPMKey::Open(theirs, kName, true));
  const std::string before = *ReadFile(PathOf(kName));
  Result<std::shared_ptr<TPMKey>> here = TPMKey::Open(Store(), kName, false);
  ASSERT_FALSE(here);
  // The inner text "load the key: " shows that the failure came from the TPM's load, not from an
  // earlier check.
  EXPECT_TRUE(here.error().text().starts_with("devkey: the TPM refused the key file " +
                                              PathOf(kName) +
                                              " (changed, or made by another TPM): load the key: "))
      << here.error().text();
  EXPECT_EQ(*ReadFile(PathOf(kName)), before);
  // Its own TPM still takes it.
  EXPECT_TRUE(TPMKey::Open(theirs, kName, false));
}

TEST_F(TPMKeyTest, AKeyThatCanLeaveTheTPMOrDecryptIsRefused) {
  // Lacks the fixedTPM and fixedParent bits, which would bind the key to this TPM. The second case
  // adds both, so it passes the export check and is refused for decrypting.
  const TPMA_OBJECT sign = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT |
                           TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_NODA;
  struct Case {
    const char* name;
    TPMA_OBJECT attrs;
    const char* want;
  };
  for (const Case& c : {
           Case{"no fixedTPM, no fixedParent", sign,
                "devkey: the key's private half can be exported: refused"},
           Case{"decrypts too",
                sign | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_DECRYPT,
                "devkey: the key isn't a P-256 signing key: refused"},
       }) {
    SCOPED_TRACE(c.name);
    // Opener gives the function that opens a channel; the second pair of parentheses calls it.
    tpm::TPMChannel ch = *tpm().Opener()();
    Result<std::string> file = KeyFileWithAttributes(ch, kName, c.attrs);
    ASSERT_TRUE(file) << file.error().text();
    ASSERT_TRUE(MkdirAll(dir_, 0700));
    ASSERT_TRUE(WriteFileDurable(PathOf(kName), *file, 0600));
    // The file exists, so create makes no difference: the key in it is checked and refused either
    // way.
    for (bool create : {false, true}) {
      Result<std::shared_ptr<TPMKey>> opened = TPMKey::Open(Store(), kName, create);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().text(), c.want);
      // An existing key is never deleted, not even a refused one.
      EXPECT_EQ(*ReadFile(PathOf(kName)), *file);
    }
  }
}

TEST_F(TPMKeyTest, ASoftwareTPMIsRefusedAndOnlyACreatedKeyDiscarded) {
  const std::string want =
      "devkey: the TPM here is a software TPM (manufacturer \"IBM\", vendor \"SW TPM\"): refused";
  // Created by this Open: refused, and its file goes again.
  Result<std::shared_ptr<TPMKey>> made = TPMKey::Open(Store(false), kName, true);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), want);
  // The software TPM error is still found beneath the "devkey: " put before it.
  EXPECT_TRUE(Is(made.error(), tpm::kErrSoftwareTPM));
  // The file is written before the check runs, so an empty folder means it was removed again.
  EXPECT_TRUE(Files().empty());

  // There before: refused, and kept.
  ASSERT_TRUE(TPMKey::Open(Store(true), kName, true));
  // This key was made by a store that allows software TPMs, and its key object is gone by now; the
  // file stays, since destroying a key only closes it.
  const std::string before = *ReadFile(PathOf(kName));
  for (bool create : {false, true}) {
    Result<std::shared_ptr<TPMKey>> opened = TPMKey::Open(Store(false), kName, create);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), want);
    EXPECT_EQ(*ReadFile(PathOf(kName)), before);
  }
}

TEST_F(TPMKeyTest, ATPMThatStopsAnsweringLeavesNoFile) {
  auto dying = SwTPM::Start();
  ASSERT_TRUE(dying) << dying.error().text();
  // A plain pointer for the opener to capture; dying owns the TPM and lives to the end of the
  // test.
  SwTPM* t = dying->get();
  TPMKeyStore store = Store();
  // The channel opens; the TPM behind it goes before the key is made.
  store.open = [t]() {
    // Opening first and stopping after lets Open get its channel, so the failure comes from making
    // the key. A channel that didn't open would give a different error.
    Result<tpm::TPMChannel> ch = tpm::TPMChannel::Open(t->Tcti());
    t->Stop();
    return ch;
  };
  Result<std::shared_ptr<TPMKey>> made = TPMKey::Open(store, kName, true);
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), kErrNoTPM)) << made.error().text();
  EXPECT_TRUE(made.error().text().starts_with(
      "devkey: no TPM-held device key on this platform: create the key: "))
      << made.error().text();
  // Making the key fails before the folder or the file is written.
  EXPECT_TRUE(Files().empty());

  // A key whose TPM stops answering before a signature: an error, and its
  // file stays as it was.
  auto second = SwTPM::Start();
  ASSERT_TRUE(second) << second.error().text();
  TPMKeyStore live = Store();
  live.open = (*second)->Opener();
  std::shared_ptr<TPMKey> k = *TPMKey::Open(live, kName, true);
  const std::string before = *ReadFile(PathOf(kName));
  (*second)->Stop();
  // Sign opens a channel of its own each time, so it notices a TPM that went away after the key
  // was opened.
  Result<Bytes> sig = k->Sign(AsBytes("m"));
  ASSERT_FALSE(sig);
  EXPECT_TRUE(sig.error().text().starts_with("devkey: sign: ")) << sig.error().text();
  EXPECT_EQ(*ReadFile(PathOf(kName)), before);
}

TEST_F(TPMKeyTest, ThePlatformStoreFollowsTheEnvironment) {
  {
    // Points the platform's opener at the test's TPM; together with the folder below, OpenKey
    // needs no store passed in.
    ScopedEnv tcti(tpm::kTctiEnv, tpm().Tcti().c_str());
    ScopedEnv folder(kTPMKeyDirEnv, dir_.c_str());
    // The TPM key store is the default opener of a profile's empty key store.
    Result<std::shared_ptr<DeviceKey>> k = OpenKey("", kName, true);
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(Files(), std::vector<std::string>{TPMKeyFileName(kName)});
    Result<Bytes> sig = (*k)->Sign(AsBytes("m"));
    ASSERT_TRUE(sig) << sig.error().text();
    EXPECT_TRUE(Verifies((*k)->Public(), AsBytes("m"), *sig));
    // Opens the same file a second time while k is still open, which works because neither holds
    // the file or the TPM between calls.
    Result<std::string> kid = CheckKey("", kName);
    ASSERT_TRUE(kid) << kid.error().text();
    EXPECT_EQ(*kid, (*k)->Public().Kid());
  }
  // The rest needs a computer where no TPM is found, which a device file would make untrue.
  if (std::filesystem::exists("/dev/tpmrm0")) GTEST_SKIP() << "this machine has a TPM";
  ScopedEnv tcti(tpm::kTctiEnv, nullptr);
  // The opener is looked for before the key folder, so the missing TPM is reported whether or not
  // the key has a file.
  Result<std::shared_ptr<DeviceKey>> none = OpenKey("", kName, false);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoTPM));
  EXPECT_EQ(
      none.error().text(),
      "devkey: no TPM-held device key on this platform: no TPM here (/dev/tpmrm0 is missing)");
}

TEST(TPMKeyFolder, FileNamesAndFolder) {
  struct Name {
    std::string_view name, file;
  };
  // "." is 0x2E and "/" is 0x2F, so "../up" becomes "%2E%2E%2Fup.json" and can't lead out of the
  // folder. "é" is two bytes in UTF-8 and gives two escapes.
  for (const Name& n :
       {Name{"k1", "k1.json"}, Name{"Korvel admin o_1-x", "Korvel%20admin%20o_1-x.json"},
        Name{"../up", "%2E%2E%2Fup.json"}, Name{"é", "%C3%A9.json"}})
    EXPECT_EQ(TPMKeyFileName(n.name), n.file) << n.name;

  // Cleared for the whole test, so a value set on the machine doesn't decide the results below.
  ScopedEnv key_dir(kTPMKeyDirEnv, nullptr);
  {
    ScopedEnv xdg("XDG_DATA_HOME", "/data");
    EXPECT_EQ(*TPMKeyDir(), "/data/korvel/tpm-keys");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/home/p");
    EXPECT_EQ(*TPMKeyDir(), "/home/p/.local/share/korvel/tpm-keys");
    // The chosen folder wins over the default and is used as it is, with nothing added to it.
    ScopedEnv chosen(kTPMKeyDirEnv, "/elsewhere");
    EXPECT_EQ(*TPMKeyDir(), "/elsewhere");
  }
  {
    // A relative data folder is an error, not a reason to fall back to the home folder.
    ScopedEnv xdg("XDG_DATA_HOME", "rel");
    EXPECT_EQ(TPMKeyDir().error().text(),
              "devkey: no folder for TPM keys: $XDG_DATA_HOME is relative");
  }
  ScopedEnv xdg("XDG_DATA_HOME", nullptr);
  ScopedEnv home("HOME", nullptr);
  EXPECT_EQ(TPMKeyDir().error().text(),
            "devkey: no folder for TPM keys: neither $XDG_DATA_HOME nor $HOME are defined");
}

}  // namespace tpm_key_test
}  // namespace korvel::devkey
