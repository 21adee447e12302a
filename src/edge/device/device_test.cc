#include "edge/device/device.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <filesystem>

#include "base/json.h"
#include "control/test_control_fixture.h"

namespace korvel::edge::device {
namespace {

// Each document kind's fingerprint lands in its own field of the have
// record and no other; a kind of no document, or a tech certificate, sets
// nothing.
TEST(SetHave, EachKindSetsItsOwnField) {
  for (const std::string_view text : StoredTexts<DocKind>()) {
    SCOPED_TRACE(text);
    protocol::Have h;
    SetHave(h, std::string(text), "fp1");
    const DocKind kind = *ParseEnum<DocKind>(text);
    EXPECT_EQ(h.FP(kind), kind == DocKind::kTech ? "" : "fp1");
    for (const std::string_view other : StoredTexts<DocKind>())
      if (other != text) {
        EXPECT_EQ(h.FP(*ParseEnum<DocKind>(other)), "") << other;
      }
  }
  for (const std::string other : {"", "Cert", "splash_tls", "trust", "cert "}) {
    protocol::Have h;
    SetHave(h, other, "fp1");
    EXPECT_EQ(json::Marshal(h), json::Marshal(protocol::Have{})) << other;
  }
}

unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class DeviceFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tpm::testing::MakeTempDir("korvel-device-"); }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  Config Cfg() const {
    return {.ControlURL = "http://127.0.0.1:1",
            .ControllerID = "ctl_test",
            .Org = "org_x",
            .AnchorKid = "kid_a",
            .StatePath = dir_ + "/dev/state.json",
            .Kind = "edgehost"};
  }
  // A valid state's text with the given seed's first byte.
  static std::string Valid(uint8_t mark) {
    State s;
    s.seed = Bytes(32, mark);
    s.host = Bytes(32, 7);
    s.dev = "dev_" + std::to_string(mark);
    return json::Marshal(s);
  }
  void Put(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteFileDurable(path, text, 0600));
  }
  std::string dir_;
};

// A new machine gets a fresh identity in memory only; it is not enrolled.
TEST_F(DeviceFileTest, FreshOpenWritesNothing) {
  auto d = Device::Open(std::nullopt, Cfg());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_FALSE((*d)->Enrolled());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/dev"));
  State s = (*d)->Snapshot();
  EXPECT_EQ(s.seed.size(), 32u);
  EXPECT_EQ(s.have.trust, -1);
  EXPECT_EQ(s.trust.org, "org_x");
  EXPECT_EQ(s.trust.pinned_anchor, "kid_a");
  EXPECT_EQ((*d)->HostPub().size(), 32u);
  Status st = (*d)->CheckinCSR(Context::Background(), std::nullopt, nullptr, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "checkin: not enrolled");

  // A given identity is the one used.
  auto g = Device::Open(Identity{Bytes(32, 1), Bytes(32, 2)}, Cfg());
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ((*g)->HostPriv(), Bytes(32, 2));
}

// A damaged state file is passed over for its intact backup; with no usable
// backup, or a missing state and a damaged backup, Open fails and never
// makes a new identity.
TEST_F(DeviceFileTest, DamagedStateNeverBecomesANewIdentity) {
  const std::string path = Cfg().StatePath, bak = path + ".bak";
  const std::string short_seed = R"({"seed":"AAAA","host":"AAAA"})";
  struct Row {
    std::optional<std::string> main, backup;
    std::string want;  // the error text, or "dev_N" for the state that was read
  };
  const std::vector<Row> rows = {
      {Valid(1), Valid(2), "dev_1"},
      {"", Valid(2), "dev_2"},
      {"{not json", Valid(2), "dev_2"},
      {short_seed, Valid(2), "dev_2"},
      {std::nullopt, Valid(2), "dev_2"},
      {"", "",
       "device: state: " + path + ": empty or unparsable; backup: " + bak +
           ": empty or unparsable"},
      {short_seed, std::nullopt,
       "device: state: " + path + ": empty or unparsable: no identity; backup: open " + bak +
           ": no such file or directory"},
      {std::nullopt, "", "device: state missing and " + bak + ": " + bak + ": empty or unparsable"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    std::filesystem::remove_all(dir_ + "/dev");
    if (row.main) Put(path, *row.main);
    if (row.backup) Put(bak, *row.backup);
    auto d = Device::Open(std::nullopt, Cfg());
    if (row.want.starts_with("dev_")) {
      ASSERT_TRUE(d) << d.error().text();
      EXPECT_EQ((*d)->Snapshot().dev, row.want);
    } else {
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().text(), row.want);
      if (row.main) {
        EXPECT_EQ(ReadFile(path).value_or("?"), *row.main);
      }  // left as it was
    }
  }

  // A state file that can't be read for another reason is returned at once.
  std::filesystem::remove_all(dir_ + "/dev");
  std::filesystem::create_directories(path);  // a folder where the file should be
  Put(bak, Valid(2));
  auto d = Device::Open(std::nullopt, Cfg());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().text(), "read " + path + ": is a directory");
}

// Save writes the state, then the same bytes to the backup, both 0600 in a
// 0700 folder; a failed state write leaves the backup alone.
TEST_F(DeviceFileTest, SaveWritesStateThenBackup) {
  std::vector<std::string> writes;
  Config cfg = Cfg();
  std::string fail;
  cfg.Write = [&](const std::string& p, std::string_view data, unsigned mode) -> Status {
    writes.push_back(p);
    if (p == fail) return Fail("disk full");
    return WriteFileDurable(p, data, mode);
  };
  auto d = Device::Open(std::nullopt, cfg);
  ASSERT_TRUE(d) << d.error().text();
  ASSERT_TRUE((*d)->Save());
  const std::string path = cfg.StatePath;
  EXPECT_EQ(writes, (std::vector<std::string>{path, path + ".bak"}));
  EXPECT_EQ(ModeOf(dir_ + "/dev"), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".bak"), 0600u);
  EXPECT_EQ(ReadFile(path).value_or("a"), ReadFile(path + ".bak").value_or("b"));

  // Standard padded base64 for byte strings in the file.
  auto v = boost::json::parse(*ReadFile(path));
  EXPECT_EQ(v.at("seed").as_string().size(), 44u);
  EXPECT_EQ(v.at("have").at("trust").as_int64(), -1);

  writes.clear();
  fail = path;
  ASSERT_TRUE(WriteFileDurable(path + ".bak", "kept", 0600));
  Status st = (*d)->Save();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk full");
  EXPECT_EQ(writes, std::vector<std::string>{path});
  EXPECT_EQ(ReadFile(path + ".bak").value_or("?"), "kept");

  // Reopened, the saved identity comes back.
  auto again = Device::Open(std::nullopt, Cfg());
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ((*again)->HostPriv(), (*d)->HostPriv());
}

// Against the real control and signer: enrolment with a join code, check-ins
// that apply, refuse and commit, and watches.
using DeviceRoadTest = control::testing::RoadTest;

TEST_F(DeviceRoadTest, EnrolsChecksInAppliesAndWatches) {
  const Context ctx = Context::Background();
  const std::string base = StartRoad(R"("watch_hold_s": 1)");
  ASSERT_FALSE(base.empty());
  boost::json::value org = Verb("org", "create", R"({"handle": "edge", "no_owner_invite": true})");
  ASSERT_TRUE(org.is_object());
  const std::string org_id(org.at("id").as_string());
  boost::json::value minted = Verb("code", "create", R"({"org": "edge", "kind": "device"})");
  ASSERT_TRUE(minted.is_object());
  const std::string code(minted.at("code").as_string());
  auto parsed = protocol::ParseTrustDoc(AsText(TrustEnvelope(org_id)));
  ASSERT_TRUE(parsed) << parsed.error().text();

  const std::string state = dir_ + "/machine/state.json";
  Config cfg{.ControlURL = base,
             .ControllerID = "ctl_test",
             .Org = org_id,
             .AnchorKid = parsed->doc.anchor.kid,
             .StatePath = state,
             .Kind = "endpoint",
             .Name = "edge-1",
             .Caps = {"watch.v1"}};
  auto d = Device::Open(std::nullopt, cfg);
  ASSERT_TRUE(d) << d.error().text();

  // Enrolment's documents go to the apply step; a refusing step commits
  // nothing, though the machine is enrolled and saved.
  std::map<std::string, protocol::Doc> seen;
  Status refused =
      (*d)->Enrol(ctx, code, std::nullopt, [&](const auto& docs, const auto&) -> Status {
        seen = docs;
        return Fail("apply: no room");
      });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "apply: no room");
  ASSERT_TRUE((*d)->Enrolled());
  State s0 = (*d)->Snapshot();
  EXPECT_TRUE(s0.docs.empty());
  EXPECT_TRUE(s0.have.config.empty());
  EXPECT_FALSE(s0.redeemed.empty());
  EXPECT_EQ(ModeOf(dir_ + "/machine"), 0700u);
  EXPECT_EQ(ModeOf(state), 0600u);
  EXPECT_EQ(ReadFile(state).value_or("a"), ReadFile(state + ".bak").value_or("b"));
  // Enrolled already: nothing is sent, whatever the code.
  EXPECT_TRUE((*d)->Enrol(ctx, "not-a-code", std::nullopt, nullptr));

  // The check-in offers the documents again; applied, they are committed.
  std::map<std::string, Bytes> contents;
  Status ok = (*d)->CheckinCSR(
      ctx, std::nullopt,
      [&](const auto&, const auto& c) -> Status {
        contents = c;
        return Ok();
      },
      protocol::Health{.service_running = true});
  ASSERT_TRUE(ok) << ok.error().text();
  State s1 = (*d)->Snapshot();
  ASSERT_TRUE(s1.docs.contains("config"));
  ASSERT_TRUE(s1.docs.contains("cert"));
  EXPECT_EQ(s1.docs["config"], contents["config"]);
  EXPECT_EQ(s1.have.config, s1.applied["config"]);
  EXPECT_FALSE(s1.have.cert.empty());
  EXPECT_EQ(s1.have.trust, parsed->doc.epoch);
  EXPECT_EQ((*d)->Doc("config"), contents["config"]);

  // A stored generation above the one control delivers refuses the whole
  // answer and commits nothing.
  constexpr int64_t kFar = int64_t{1} << 60;
  {
    State bumped = s1;
    (*bumped.doc_state.gens)["config"] = kFar;
    bumped.have.config.clear();
    bumped.gen_seen = kFar;
    d->reset();
    ASSERT_TRUE(WriteFileDurable(state, json::Marshal(bumped), 0600));
    auto r = Device::Open(std::nullopt, cfg);
    ASSERT_TRUE(r) << r.error().text();
    *d = std::move(*r);
  }
  bool applied = false;
  Status stale = (*d)->CheckinCSR(ctx, std::nullopt,
                                  [&](const auto&, const auto&) -> Status {
                                    applied = true;
                                    return Ok();
                                  },
                                  {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().text(),
            "device: config refused: protocol: doc generation not greater than the last applied "
            "(anti-rollback): config gen " +
                std::to_string(s1.doc_state.gens->at("config")) + " <= " + std::to_string(kFar));
  EXPECT_FALSE(applied);
  EXPECT_TRUE((*d)->Snapshot().have.config.empty());

  // A watch answer below gen_seen never lowers it.
  Result<bool> w = (*d)->Watch(ctx);
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ((*d)->Snapshot().gen_seen, kFar);

  EXPECT_EQ(control_->Interrupt(), 0) << control_->Err();
}

}  // namespace
}  // namespace korvel::edge::device
