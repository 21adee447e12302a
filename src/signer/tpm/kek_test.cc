/*
 * Runs TPMKEK against a software TPM, from creating the KEK through using, resealing and
 * rewrapping it. The fixture writes a PCR map from the TPM's current values, so a test starts in
 * the mapped state and leaves it by extending PCR 7 or 10. An extend can't be undone while the TPM
 * runs, so a test either does it near its end or goes on with a second TPMKEK that has a new map
 * over the same state directory. OfflineReseal plays the holder of the recovery key, and files are
 * compared byte for byte to show what a refusal leaves alone.
 */
#include "signer/tpm/kek.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "crypto/key.h"
#include "protocol/keys.h"
#include "signer/custody/errors.h"
#include "signer/tpm/sealed_record.h"
#include "signer/tpm/testing/pcr.h"
#include "signer/wrap/wrap.h"

namespace korvel::signer {
namespace {

// Raw key halves: Init and Rewrap take the public one, Unwrap the private one.
struct X25519Pair {
  Bytes priv;
  Bytes pub;
};

X25519Pair NewX25519() {
  auto k = crypto::PrivateKey::Generate(crypto::KeyType::kX25519);
  EXPECT_TRUE(k);
  return {k->RawPrivate(), k->Public().Raw()};
}

unsigned Mode(const std::string& path) {
  // Zeroed first, so a failed stat doesn't leave the mode to be read from uninitialised memory.
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Keeps the nine permission bits and drops the file type, so the result compares directly with
  // 0600 or 0700.
  return st.st_mode & 0777;
}

// A file that can't be read gives empty bytes, just like an empty file, so tests that ask whether
// a file exists use std::filesystem instead.
Bytes FileBytes(const std::string& path) {
  auto t = ReadFile(path);
  return t ? ToBytes(*t) : Bytes{};
}

class KEKTest : public testing::SwTPMTest {
 protected:
  void SetUp() override {
    SwTPMTest::SetUp();
    // A fatal assertion in the base SetUp returns only from that function, so without this check
    // the lines below would go on to use a TPM that may not have started.
    if (HasFatalFailure()) return;
    dir_ = testing::MakeTempDir("korvel-kek");
    ASSERT_FALSE(dir_.empty());
    kek_ = NewKEK("img-1");
  }
  // GoogleTest calls this even after a failed SetUp, when dir_ can still be empty.
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // A KEK over the suite's swtpm, its map written from the PCRs' current
  // values and loaded back, in a state directory that does not exist yet.
  std::unique_ptr<TPMKEK> NewKEK(std::string_view image) {
    auto k = std::make_unique<TPMKEK>();
    k->Open = tpm().Opener();
    // Two missing levels, "state" and "signer", so that the mode of a created parent can be
    // checked as well.
    k->Dir = dir_ + "/state/signer";
    // Each call overwrites the same map.json. A TPMKEK made earlier isn't affected, because it
    // holds the values it loaded, which is how one test can have an old and a new map side by
    // side.
    EXPECT_TRUE(testing::WritePCRMap(tpm(), dir_ + "/map.json", image, kPCRs));
    auto m = LoadPCRMap(dir_ + "/map.json");
    EXPECT_TRUE(m) << m.error().text();
    if (m) k->Map = *m;
    return k;
  }

  // Copies the KEK out, since the span With passes is zero-filled once the function returns. A
  // refusal by With comes back as this function's error.
  Result<Bytes> KEKOf(TPMKEK& k) {
    Bytes out;
    KORVEL_TRY(k.With([&](std::span<const uint8_t> kek) -> Status {
      out.assign(kek.begin(), kek.end());
      return Ok();
    }));
    return out;
  }

  // This pair sorts differently as numbers and as strings, which shows the order in which
  // checkPCRs reports a mismatch.
  static constexpr uint32_t kPCRs[] = {7, 10};
  std::string dir_;
  std::unique_ptr<TPMKEK> kek_;
};

TEST_F(KEKTest, ReadsAndChecksPCRs) {
  // Read by the test helper and not by TPMKEK, so the two readings check each other.
  auto want = testing::ReadPCRs(tpm(), kPCRs);
  ASSERT_TRUE(want) << want.error().text();
  auto got = kek_->ReadPCRs();
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(*got, *want);
  EXPECT_EQ(got->size(), 2u);
  for (const auto& [i, v] : *got) EXPECT_EQ(v.size(), 64u) << i;

  // A map written in upper-case hex matches the TPM's lower-case readout.
  std::string upper = R"({"image":"img-1","bank":"sha256","pcrs":[7,10],"values":{)";
  for (const auto& [i, v] : *want) {
    std::string u = v;
    for (char& c : u) c = static_cast<char>(std::toupper(c));
    // Builds entries such as "10":"AB..","7":"CD..", each with a trailing comma.
    upper += "\"" + i + "\":\"" + u + "\",";
  }
  // The last comma becomes the brace that closes "values"; the next line closes the whole object.
  upper.back() = '}';
  upper += "}";
  ASSERT_TRUE(WriteFileDurable(dir_ + "/upper.json", upper));
  auto m = LoadPCRMap(dir_ + "/upper.json");
  ASSERT_TRUE(m) << m.error().text();
  kek_->Map = *m;
  auto checked = kek_->checkPCRs();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(*checked, *want);

  // With 7 and 10 both changed, "10" is named: the names sort as strings.
  ASSERT_TRUE(tpm().ExtendPCR(7, "boot-7"));
  ASSERT_TRUE(tpm().ExtendPCR(10, "boot-10"));
  auto bad = kek_->checkPCRs();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "signer: custody floor not met: PCR 10 doesn't match pcr map \"img-1\"");
  EXPECT_TRUE(Is(bad.error(), kErrCustodyFloor));
}

TEST_F(KEKTest, RefusesWithoutTPM) {
  // Nothing is expected to listen on port 1, so opening the channel fails. The map stays loaded,
  // so the error is the one for a missing TPM and not the one for a missing map.
  kek_->Open = tpm::OpenerForTcti("swtpm:host=127.0.0.1,port=1");
  auto r = kek_->ReadPCRs();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCustodyFloor));
  EXPECT_TRUE(r.error().text().starts_with("signer: custody floor not met: no TPM: "))
      << r.error().text();
}

TEST_F(KEKTest, InitMakesTheThreeFiles) {
  X25519Pair rec = NewX25519();
  ASSERT_TRUE(kek_->Init(rec.pub));
  EXPECT_EQ(Mode(kek_->Dir), 0700u);
  EXPECT_EQ(Mode(dir_ + "/state"), 0700u);
  for (auto f : {TPMKEK::kSealedFile, TPMKEK::kRecoveryFile, TPMKEK::kMetaFile})
    EXPECT_EQ(Mode(kek_->Path(f)), 0600u) << f;

  Bytes wrap = FileBytes(kek_->Path(TPMKEK::kRecoveryFile));
  // The 32-byte KEK plus 48 bytes that the wrapping adds.
  EXPECT_EQ(wrap.size(), 80u);
  // The recovery private key alone, without the TPM, must give the same KEK that With unseals.
  // Resealing after a boot change depends on this.
  auto opened = Unwrap(rec.priv, "korvel/1/kek-recovery", wrap);
  ASSERT_TRUE(opened) << opened.error().text();
  auto kek = KEKOf(*kek_);
  ASSERT_TRUE(kek) << kek.error().text();
  EXPECT_EQ(kek->size(), 32u);
  EXPECT_EQ(*opened, *kek);
  // Unsealed afresh each time, the same KEK.
  EXPECT_EQ(*KEKOf(*kek_), *kek);

  // kek.json names the map's image label, not the map file.
  auto m = kek_->meta();
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(*m, (kekMeta{.pcr_map = "img-1", .recovery_pub = rec.pub}));
  auto text = ReadFile(kek_->Path(TPMKEK::kMetaFile));
  // Compares the exact text, which pins the member names, their order, the base64 form of the key
  // and the absence of spaces.
  EXPECT_EQ(*text, R"({"pcr_map":"img-1","recovery_pub":")" + StdB64Encode(rec.pub) + "\"}");

  // kek.tpm is the sealed-object record under the map's PCRs.
  auto sealed = DecodeSealedRecord(FileBytes(kek_->Path(TPMKEK::kSealedFile)));
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(sealed->pcrs, (std::vector<uint32_t>{7, 10}));
  EXPECT_EQ(sealed->hash, 11u);
  EXPECT_EQ(sealed->srk, 35u);
  ASSERT_TRUE(sealed->certified_pcrs);
  // The certified values cover 24 PCRs, while the policy list checked above holds just the map's
  // two.
  EXPECT_EQ(sealed->certified_pcrs->pcrs.size(), 24u);
  EXPECT_FALSE(sealed->priv.empty() || sealed->pub.empty() || sealed->creation_data.empty() ||
               sealed->ticket.empty());

  // Once kek.tpm exists, Init refuses.
  auto again = kek_->Init(rec.pub);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "signer: a KEK already exists in this state directory");
  // The refused Init must not have replaced the KEK.
  EXPECT_EQ(*KEKOf(*kek_), *kek);
}

TEST_F(KEKTest, InitRefusals) {
  // kek.tpm alone (no kek.recovery) still counts as a KEK.
  std::filesystem::create_directories(kek_->Dir);
  // The content isn't a valid record, so the refusal rests on the file's existence and not on
  // whether it can be opened.
  ASSERT_TRUE(WriteFileDurable(kek_->Path(TPMKEK::kSealedFile), "x"));
  auto exists = kek_->Init(NewX25519().pub);
  ASSERT_FALSE(exists);
  EXPECT_EQ(exists.error().text(), "signer: a KEK already exists in this state directory");
  EXPECT_FALSE(std::filesystem::exists(kek_->Path(TPMKEK::kRecoveryFile)));

  // A 31-byte recovery key writes nothing.
  auto other = NewKEK("img-1");
  // A directory of its own, away from the kek.tpm planted above, so that Init gets past the check
  // for an existing KEK.
  other->Dir = dir_ + "/fresh";
  Bytes short_key(31, 7);
  auto bad = other->Init(short_key);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "signer: recovery public key: protocol: invalid public key");
  // Even the directory is missing, so the key is checked before anything is created.
  EXPECT_FALSE(std::filesystem::exists(other->Dir));

  // Not in the mapped state: the PCR check refuses before anything is made.
  ASSERT_TRUE(tpm().ExtendPCR(7, "init-refusals"));
  // The recovery key is a good one this time, which lets Init reach the PCR check.
  auto moved = other->Init(NewX25519().pub);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(Is(moved.error(), kErrCustodyFloor));
  EXPECT_EQ(moved.error().text(),
            "signer: custody floor not met: PCR 7 doesn't match pcr map \"img-1\"");
  EXPECT_FALSE(std::filesystem::exists(other->Dir));
}

TEST_F(KEKTest, WithRefusals) {
  X25519Pair rec = NewX25519();
  // No kek.tpm yet.
  auto none = kek_->With([](auto) { return Ok(); });
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrCustodyFloor));
  EXPECT_TRUE(none.error().text().starts_with("signer: custody floor not met: no sealed KEK: "))
      << none.error().text();

  ASSERT_TRUE(kek_->Init(rec.pub));
  // The function's own error comes back, and it saw the KEK.
  Error mine = NewError("mine");
  size_t seen = 0;
  auto fn_err = kek_->With([&](std::span<const uint8_t> k) -> Status {
    seen = k.size();
    return Fail(mine);
  });
  ASSERT_FALSE(fn_err);
  // With must hand back the function's own error as it is, not wrapped as a custody failure.
  EXPECT_TRUE(fn_err.error().SameAs(mine));
  EXPECT_EQ(seen, 32u);

  // A changed boot measurement: refused at the PCR check, naming the PCR.
  Bytes before = FileBytes(kek_->Path(TPMKEK::kSealedFile));
  ASSERT_TRUE(tpm().ExtendPCR(10, "with-refusals"));
  bool called = false;
  auto moved = kek_->With([&](auto) {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(moved);
  EXPECT_FALSE(called);
  EXPECT_TRUE(Is(moved.error(), kErrCustodyFloor));
  EXPECT_EQ(moved.error().text(),
            "signer: custody floor not met: PCR 10 doesn't match pcr map \"img-1\"");
  // A refused use leaves the sealed file untouched, so it would still open if the host returned to
  // the mapped state.
  EXPECT_EQ(FileBytes(kek_->Path(TPMKEK::kSealedFile)), before);

  // A map that follows the change passes the PCR check, but the TPM's own
  // policy still refuses the unseal.
  auto follow = NewKEK("img-2");
  // Shares the first KEK's directory, so it reads the same kek.tpm, sealed under the earlier PCR
  // values.
  follow->Dir = kek_->Dir;
  auto tpm_refuses = follow->With([&](auto) {
    called = true;
    return Ok();
  });
  ASSERT_FALSE(tpm_refuses);
  EXPECT_FALSE(called);
  EXPECT_TRUE(Is(tpm_refuses.error(), kErrCustodyFloor));
  EXPECT_TRUE(tpm_refuses.error().text().starts_with("signer: custody floor not met: unseal: "))
      << tpm_refuses.error().text();

  // A damaged kek.tpm.
  ASSERT_TRUE(WriteFileDurable(follow->Path(TPMKEK::kSealedFile), "\x0a\x05\x01"));
  auto damaged = follow->With([](auto) { return Ok(); });
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().text(),
            "signer: custody floor not met: sealed KEK: proto: truncated length-delimited field");
}

TEST_F(KEKTest, SealsAndUnsealsUnderThePolicy) {
  // Twenty bytes rather than 32: seal isn't tied to the size of the KEK.
  Bytes secret = ToBytes("a transport key, say");
  auto sealed = kek_->seal(secret);
  ASSERT_TRUE(sealed) << sealed.error().text();
  auto back = kek_->unseal(*sealed);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, secret);

  // A lone field tag with no length after it, hence the truncated varint.
  auto garbage = kek_->unseal(Bytes{0x0a});
  ASSERT_FALSE(garbage);
  EXPECT_EQ(garbage.error().text(),
            "signer: custody floor not met: sealed blob: proto: truncated varint");

  // Many rounds: every transient object and session is flushed (swtpm
  // holds three).
  for (int i = 0; i < 5; ++i) {
    auto s = kek_->seal(secret);
    ASSERT_TRUE(s) << i << ": " << s.error().text();
    ASSERT_TRUE(kek_->unseal(*s)) << i;
  }
}

TEST_F(KEKTest, InterruptedWriteKeepsThePreviousFile) {
  ASSERT_TRUE(kek_->Init(NewX25519().pub));
  std::string path = kek_->Path(TPMKEK::kMetaFile);
  Bytes before = FileBytes(path);

  // A write cut short by the file size limit (as a full disk would).
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // The default action of SIGXFSZ ends the process. With the signal ignored, the write past the
  // limit returns an error that writeAtomic can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers only the soft limit; the hard limit stays, so the old value can be put back without
  // privileges.
  small.rlim_cur = 16;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // 4096 bytes against a limit of 16, so the write can't complete. The limit applies to the whole
  // process, so it is lifted again before the first assertion, which could leave the test early.
  auto st = kek_->writeAtomic(path, Bytes(4096, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(st);
  EXPECT_EQ(FileBytes(path), before);

  // A path whose parent is a file.
  auto under_file = kek_->writeAtomic(path + "/x", Bytes{1});
  EXPECT_FALSE(under_file);
  EXPECT_EQ(FileBytes(path), before);
}

TEST_F(KEKTest, TransportKeys) {
  // No Init has run: a transport key needs the TPM and the map, but no KEK, and making one also
  // creates the state directory.
  auto pub = kek_->newTransport(kTransportImport);
  ASSERT_TRUE(pub) << pub.error().text();
  ASSERT_EQ(pub->size(), 32u);
  std::string file = kek_->TransportPath("import");
  EXPECT_EQ(file, kek_->Dir + "/transport-import.tpm");
  EXPECT_EQ(Mode(file), 0600u);
  EXPECT_EQ(Mode(kek_->Dir), 0700u);

  // The public key is worked out from the unsealed private half, so equality shows that the sealed
  // file holds the right key.
  auto current = kek_->currentTransport(kTransportImport);
  ASSERT_TRUE(current) << current.error().text();
  EXPECT_EQ(*current, *pub);

  auto priv = kek_->openTransport(kTransportImport, *pub);
  ASSERT_TRUE(priv) << priv.error().text();
  auto key = crypto::PrivateKey::X25519(*priv);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->Public().Raw(), *pub);

  // The transport code: the 8 characters after the "k" of the key id.
  std::string kid = protocol::Kid("x25519-transport", *pub);
  std::string code = TransportCode(*pub);
  ASSERT_EQ(code.size(), 9u);
  EXPECT_EQ(code[4], '-');
  // Skips the dash at position 4: i = 3 compares code[3] with kid[4], and i = 4 compares code[5]
  // with kid[5].
  for (size_t i = 0; i < 8; ++i) EXPECT_EQ(code[i < 4 ? i : i + 1], std::toupper(kid[1 + i])) << i;

  // A bundle for another key names both codes.
  Bytes other = NewX25519().pub;
  auto wrong = kek_->openTransport(kTransportImport, other);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "the bundle is for transport key " + TransportCode(other) +
                                      ", but this signer's import request is " + code);

  // A second request replaces the key.
  auto pub2 = kek_->newTransport(kTransportImport);
  ASSERT_TRUE(pub2);
  EXPECT_NE(*pub2, *pub);
  EXPECT_EQ(*kek_->currentTransport(kTransportImport), *pub2);

  ASSERT_TRUE(kek_->dropTransport(kTransportImport));
  EXPECT_FALSE(std::filesystem::exists(file));
  auto gone = kek_->openTransport(kTransportImport, *pub2);
  ASSERT_FALSE(gone);
  // The added text wraps the read error, so callers can still tell a missing file from other
  // failures.
  EXPECT_TRUE(IsNotExist(gone.error()));
  EXPECT_TRUE(gone.error().text().starts_with(
      "no import transport key on this signer (make a request first): "))
      << gone.error().text();
  auto no_current = kek_->currentTransport(kTransportImport);
  ASSERT_FALSE(no_current);
  EXPECT_TRUE(IsNotExist(no_current.error()));
  // Dropping a key that is already gone is an error, not a silent success.
  EXPECT_FALSE(kek_->dropTransport(kTransportImport));

  // Off the mapped state, no transport key is made or opened.
  auto pub3 = kek_->newTransport(kTransportReseal);
  ASSERT_TRUE(pub3);
  ASSERT_TRUE(tpm().ExtendPCR(7, "transport"));
  auto made = kek_->newTransport(kTransportImport);
  ASSERT_FALSE(made);
  EXPECT_TRUE(Is(made.error(), kErrCustodyFloor));
  auto opened = kek_->openTransport(kTransportReseal, *pub3);
  ASSERT_FALSE(opened);
  EXPECT_TRUE(Is(opened.error(), kErrCustodyFloor));
}

// The offline half of the reseal, from the request's data model: open the
// recovery wrap with the recovery key and seal the KEK to the transport key.
ResealBundle OfflineReseal(const X25519Pair& recovery, const ResealRequest& req) {
  // The checks here are EXPECT, since ASSERT can't be used in a function that returns a value;
  // value_or lets the helper finish after a failed step.
  auto kek = Unwrap(recovery.priv, "korvel/1/kek-recovery", req.recovery_wrap);
  EXPECT_TRUE(kek) << kek.error().text();
  // The label ends in the transport code, which ties the wrapping to this one transport key.
  auto sealed = WrapTo(req.transport_pub, "korvel/1/reseal\n" + TransportCode(req.transport_pub),
                       kek.value_or(Bytes{}));
  EXPECT_TRUE(sealed);
  return ResealBundle{.v = 1,
                      .type = "korvel-reseal-bundle",
                      .transport_pub = req.transport_pub,
                      .sealed = sealed.value_or(Bytes{})};
}

TEST_F(KEKTest, Reseal) {
  X25519Pair rec = NewX25519();
  ASSERT_TRUE(kek_->Init(rec.pub));
  Bytes kek = *KEKOf(*kek_);
  Bytes old_sealed = FileBytes(kek_->Path(TPMKEK::kSealedFile));

  auto req = kek_->ResealRequest();
  ASSERT_TRUE(req) << req.error().text();
  EXPECT_EQ(req->v, 1);
  EXPECT_EQ(req->type, "korvel-reseal-request");
  EXPECT_EQ(req->pcr_map, "img-1");
  EXPECT_EQ(req->recovery_pub, rec.pub);
  EXPECT_EQ(req->recovery_wrap, FileBytes(kek_->Path(TPMKEK::kRecoveryFile)));
  EXPECT_EQ(*kek_->currentTransport(kTransportReseal), req->transport_pub);
  // Answers the first request. The second request below replaces the transport key, which is what
  // makes this bundle out of date.
  ResealBundle stale = OfflineReseal(rec, *req);

  // The host's boot state changes; the old kek.tpm no longer unseals.
  ASSERT_TRUE(tpm().ExtendPCR(7, "new image"));
  auto host = NewKEK("img-2");
  host->Dir = kek_->Dir;
  // The new map matches the PCRs, so it is the TPM's policy on the old kek.tpm that refuses.
  ASSERT_FALSE(KEKOf(*host));

  // Needs only kek.json and kek.recovery, so it works although the KEK can't be unsealed.
  auto req2 = host->ResealRequest();
  ASSERT_TRUE(req2) << req2.error().text();
  // The label comes from the loaded map; kek.json still says "img-1" at this point.
  EXPECT_EQ(req2->pcr_map, "img-2");
  auto refused = host->InstallReseal(stale);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the bundle is for transport key " + TransportCode(req->transport_pub) +
                ", but this signer's reseal request is " + TransportCode(req2->transport_pub));

  // A bundle whose contents do not open under the transport key.
  ResealBundle tampered = OfflineReseal(rec, *req2);
  // Flips one bit of the sealed part and leaves transport_pub right, so the bundle passes the key
  // comparison and fails on opening.
  tampered.sealed.back() ^= 1;
  auto bad = host->InstallReseal(tampered);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("open the re-seal bundle: ")) << bad.error().text();

  // The two refusals above kept the transport key, so a good bundle for the same request still
  // installs.
  ASSERT_TRUE(host->InstallReseal(OfflineReseal(rec, *req2)));
  EXPECT_EQ(FileBytes(host->Path("kek.tpm.pre-reseal")), old_sealed);
  EXPECT_FALSE(std::filesystem::exists(host->TransportPath("reseal")));
  auto m = host->meta();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (kekMeta{.pcr_map = "img-2", .recovery_pub = rec.pub}));
  auto now = KEKOf(*host);
  ASSERT_TRUE(now) << now.error().text();
  EXPECT_EQ(*now, kek);
  // The stored wrap must still open with the same recovery key, or the next reseal would be
  // impossible.
  EXPECT_EQ(*Unwrap(rec.priv, "korvel/1/kek-recovery", FileBytes(host->Path("kek.recovery"))), kek);
}

TEST_F(KEKTest, ResealOnAHostWithoutSealedKEK) {
  X25519Pair rec = NewX25519();
  ASSERT_TRUE(kek_->Init(rec.pub));
  Bytes kek = *KEKOf(*kek_);
  // kek.json and kek.recovery remain, and they are all that a reseal request reads.
  ASSERT_TRUE(std::filesystem::remove(kek_->Path(TPMKEK::kSealedFile)));

  auto req = kek_->ResealRequest();
  ASSERT_TRUE(req) << req.error().text();
  ASSERT_TRUE(kek_->InstallReseal(OfflineReseal(rec, *req)));
  // With no kek.tpm to move aside, no copy is left behind.
  EXPECT_FALSE(std::filesystem::exists(kek_->Path("kek.tpm.pre-reseal")));
  EXPECT_EQ(*KEKOf(*kek_), kek);
}

TEST_F(KEKTest, ResealThatCannotStoreKeepsTheSealedKEK) {
  X25519Pair rec = NewX25519();
  ASSERT_TRUE(kek_->Init(rec.pub));
  // Taken before kek.json is damaged, so the bundle itself is good and the failure comes from
  // storing the KEK.
  auto req = kek_->ResealRequest();
  ASSERT_TRUE(req);
  ResealBundle bundle = OfflineReseal(rec, *req);
  // kek.json names a recovery key that cannot be wrapped to.
  Bytes sealed = FileBytes(kek_->Path(TPMKEK::kSealedFile));
  ASSERT_TRUE(WriteFileDurable(kek_->Path(TPMKEK::kMetaFile),
                               json::Marshal(kekMeta{.pcr_map = "img-1", .recovery_pub = {1}})));
  auto st = kek_->InstallReseal(bundle);
  ASSERT_FALSE(st);
  // After the failure kek.tpm is in its place with its old content, no moved-aside copy remains,
  // and the transport key is kept so the bundle can be tried again.
  EXPECT_EQ(FileBytes(kek_->Path(TPMKEK::kSealedFile)), sealed);
  EXPECT_FALSE(std::filesystem::exists(kek_->Path("kek.tpm.pre-reseal")));
  EXPECT_TRUE(std::filesystem::exists(kek_->TransportPath("reseal")));
}

TEST_F(KEKTest, ResealRequestNeedsTheKEKFiles) {
  auto no_meta = kek_->ResealRequest();
  ASSERT_FALSE(no_meta);
  EXPECT_TRUE(IsNotExist(no_meta.error()));
  EXPECT_TRUE(no_meta.error().text().starts_with("no kek.json in the state directory: "));
  ASSERT_TRUE(kek_->Init(NewX25519().pub));
  ASSERT_TRUE(std::filesystem::remove(kek_->Path(TPMKEK::kRecoveryFile)));
  auto no_wrap = kek_->ResealRequest();
  ASSERT_FALSE(no_wrap);
  EXPECT_TRUE(IsNotExist(no_wrap.error()));
  EXPECT_TRUE(no_wrap.error().text().starts_with("no KEK recovery wrap in the state directory: "));
  // The files are read before a transport key is made, so a refused request leaves no key file.
  EXPECT_FALSE(std::filesystem::exists(kek_->TransportPath("reseal")));
}

TEST_F(KEKTest, Rewrap) {
  X25519Pair rec = NewX25519();
  ASSERT_TRUE(kek_->Init(rec.pub));
  Bytes kek = *KEKOf(*kek_);
  Bytes wrap = FileBytes(kek_->Path(TPMKEK::kRecoveryFile));

  auto same = kek_->Rewrap(rec.pub);
  ASSERT_TRUE(same) << same.error().text();
  // False means that nothing was rewritten, and the wrap compared below is indeed the same bytes.
  EXPECT_FALSE(*same);
  EXPECT_EQ(FileBytes(kek_->Path(TPMKEK::kRecoveryFile)), wrap);

  auto short_key = kek_->Rewrap(Bytes(31, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().text(), "recovery public key: protocol: invalid public key");

  X25519Pair next = NewX25519();
  auto changed = kek_->Rewrap(next.pub);
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_TRUE(*changed);
  Bytes new_wrap = FileBytes(kek_->Path(TPMKEK::kRecoveryFile));
  EXPECT_EQ(new_wrap.size(), 80u);
  EXPECT_EQ(*Unwrap(next.priv, "korvel/1/kek-recovery", new_wrap), kek);
  // The old recovery key can't open the new wrap.
  EXPECT_FALSE(Unwrap(rec.priv, "korvel/1/kek-recovery", new_wrap));
  EXPECT_EQ(*kek_->meta(), (kekMeta{.pcr_map = "img-1", .recovery_pub = next.pub}));
  // Rewrapping changes who can recover the KEK, not the KEK itself, so whatever it protects stays
  // readable.
  EXPECT_EQ(*KEKOf(*kek_), kek);
}

// Two threads' uses of the KEK never overlap: the mutex is held from the
// PCR check to the end of the caller's function.
TEST_F(KEKTest, UsesAreSerialised) {
  ASSERT_TRUE(kek_->Init(NewX25519().pub));
  std::atomic<int> inside{0}, most{0}, failures{0};
  auto use = [&] {
    for (int i = 0; i < 3; ++i) {
      auto st = kek_->With([&](auto) {
        int now = ++inside;
        most = std::max(most.load(), now);
        // Stays inside long enough for the other thread to arrive; without the mutex, the count
        // would then reach 2.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        --inside;
        return Ok();
      });
      // Counted here and asserted after both threads have joined.
      if (!st) ++failures;
    }
  };
  std::thread a(use), b(use);
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  // Exactly 1: a 2 would mean an overlap, and a 0 that the function never ran.
  EXPECT_EQ(most.load(), 1);
}

// The cost of one use of the KEK against swtpm, for the record (no
// assertion on time).
TEST_F(KEKTest, TimesOneUse) {
  // Kept outside the timed part, so creating the KEK doesn't count towards the average.
  ASSERT_TRUE(kek_->Init(NewX25519().pub));
  constexpr int kRounds = 20;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRounds; ++i) ASSERT_TRUE(kek_->With([](auto) { return Ok(); }));
  auto each = (std::chrono::steady_clock::now() - start) / kRounds;
  std::printf("one With (PCR read + unseal) against swtpm: %.2f ms\n",
              std::chrono::duration<double, std::milli>(each).count());
}

// A fresh TPM whose persistent SRK handle holds some other key.
class SRKTest : public testing::SwTPMTest {};

// Plants an RSA key at the persistent handle 0x81000002, then seals and unseals through TPMKEK.
// Sealing must replace the planted key, not fail on it or use it as the parent.
TEST_F(SRKTest, EvictsAnotherKeyAtTheSRKHandle) {
  std::string dir = testing::MakeTempDir("korvel-srk");
  // Points the command-line tools at the same software TPM that TPMKEK opens.
  std::string env = "TPM2TOOLS_TCTI=" + tpm().Tcti();
  // Creates the key under the owner hierarchy, makes it persistent and flushes the transient copy.
  // The && chain makes a failure of any step show in the exit status.
  std::string plant = env + " tpm2_createprimary -Q -C o -G rsa2048 -c " + dir + "/p.ctx && " +
                      env + " tpm2_evictcontrol -Q -C o -c " + dir + "/p.ctx 0x81000002 && " + env +
                      " tpm2_flushcontext -t";
  ASSERT_EQ(std::system(plant.c_str()), 0);

  TPMKEK k;
  k.Open = tpm().Opener();
  k.Dir = dir + "/state";
  ASSERT_TRUE(testing::WritePCRMap(tpm(), dir + "/map.json", "img", std::vector<uint32_t>{0}));
  k.Map = *LoadPCRMap(dir + "/map.json");
  auto sealed = k.seal(ToBytes("x"));
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(*k.unseal(*sealed), ToBytes("x"));
  // The planted key was RSA, so finding an ECC key at the handle proves it was replaced.
  std::string read = env + " tpm2_readpublic -c 0x81000002 | grep -q 'value: ecc'";
  EXPECT_EQ(std::system(read.c_str()), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::signer
