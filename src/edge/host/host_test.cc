/*
 * Runs a real Host over a temporary state folder and an in-memory runtime, and checks the runtime
 * calls, the folder files, the log and the reported states that come out. The fixture writes an
 * enrolled device state with its placement document to disk first and then builds the host, so a
 * pass can be driven directly through Reconcile, Report or Tick without a control server. The
 * runtime outlives the hosts within a test: building a second host over the same folder acts like
 * a restarted host process that finds its instances still there. Placement checks and the file
 * helpers are tested on their own, without a host.
 */
#include "edge/host/host.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "crypto/hpke.h"
#include "protocol/codes.h"
#include "protocol/keys.h"
#include "tpm/testing/swtpm.h"

namespace korvel::edge::host {
namespace {

// The two digests differ from their first digit, so they stay distinct in the log, which shows
// just the first 12 digits of each.
const std::string kImgA = "sha256:" + std::string(64, 'a');
const std::string kImgB = "sha256:" + std::string(64, 'b');

// A runtime that records its calls and keeps instances in memory; Ensure
// and Restart may write the instance's status file, as a started instance
// would.
class RecordingRuntime final : public Runtime, public Addresser {
 public:
  // The call is recorded before the planned failure is looked up, so a failed start still shows in
  // the call list but leaves no instance behind. A success replaces the whole state, which drops
  // an earlier exit code or restart count and gives a new pid.
  Status Ensure(const Context&, const Spec& spec) override {
    calls.push_back("ensure " + spec.Placement.id);
    if (fail.contains(spec.Placement.id)) return Fail(fail[spec.Placement.id]);
    State& s = states[spec.Placement.id];
    s = {.ID = "i-" + spec.Placement.id,
         .Running = true,
         .Image = spec.Placement.image,
         .Pid = ++pid};
    if (listen) Listening(spec.Dir, spec.Placement.port);
    // Restart gets just an id, so the folder is kept here for it to find the status file it has to
    // write.
    dirs[spec.Placement.id] = spec.Dir;
    uids[spec.Placement.id] = spec.UID;
    return Ok();
  }
  Result<std::map<std::string, State>> List(const Context&) override {
    if (list_fail) return Fail("podman: 500: down");
    return states;
  }
  Status Remove(const Context&, const std::string& id) override {
    calls.push_back("remove " + id);
    states.erase(id);
    return Ok();
  }
  // Works on an instance that Ensure has already started: the folder comes from dirs, filled
  // there, and the port from port_of, filled by the fixture's Enrolled. An unknown id fails with
  // the same text as a planned failure.
  Status Restart(const Context&, const std::string& id) override {
    calls.push_back("restart " + id);
    if (restart_fail || !states.contains(id)) return Fail("no container for placement " + id);
    ++states[id].Restarts;
    if (listen) Listening(dirs[id], port_of[id]);
    return Ok();
  }
  std::vector<std::string> StaticIPs(int64_t port) const override {
    return {"10.0.0." + std::to_string(port % 5)};
  }
  // Returns void because gtest's ASSERT macros leave the function with a bare return. The port is
  // a parameter so that a test can also write a status for a port other than the placement's.
  static void Listening(const std::string& dir, int64_t port) {
    ASSERT_TRUE(WriteFileDurable(dir + "/run/status.json",
                                 R"({"state":"listening","port":)" + std::to_string(port) + "}",
                                 0644));
  }
  // Hands over the list and empties it, so a check sees just the calls made since the previous
  // one. Call it with the result unused to discard the calls of a setup step.
  std::vector<std::string> Calls() { return std::exchange(calls, {}); }

  std::vector<std::string> calls;
  std::map<std::string, State> states;
  std::map<std::string, std::string> fail, dirs;
  std::map<std::string, int64_t> uids, port_of;
  bool listen = true, list_fail = false, restart_fail = false;
  int64_t pid = 0;
};

using Rec = std::pair<int64_t, std::string>;

// Code and anchor are empty by default, so a placement made here gets no code file unless the test
// fills them in. Ports must lie in 4242..4400, the range Cfg declares, to be accepted.
protocol::Placement P(const std::string& id, int64_t port, const std::string& image = kImgA) {
  return {.id = id,
          .org = "org_a",
          .kind = "lighthouse",
          .name = "lh-" + id,
          .addr = "fd00::1",
          .port = port,
          .image = image,
          .code = "",
          .anchor = ""};
}

// The mask drops the file type bits but keeps setuid, setgid and sticky, so an unexpected special
// bit fails the comparison too. stat follows links, so for a link this is the target's mode.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tpm::testing::MakeTempDir("korvel-host-");
    rt_ = std::make_shared<RecordingRuntime>();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Each call opens a new log file and points log_ at it, which is why log_ is mutable. Log then
  // reads the newest host's output alone, so read it before calling Cfg again. UIDBase stays 0 and
  // so takes its default of 300000, and the control URL names a loopback port where no server is
  // expected, so check-ins fail.
  Config Cfg() const {
    return {.ControlURL = "http://127.0.0.1:1",
            .Org = "org_op",
            .AnchorKid = "kid_a",
            .ControllerID = "ctl_test",
            .CodeFile = dir_ + "/infra-code",
            .Name = "edge-1",
            .StateDir = dir_ + "/state",
            .Report = {.role = "lighthouse",
                       .public_v4 = "192.0.2.10",
                       .port_lo = 4242,
                       .port_hi = 4400,
                       .cap = 150},
            .RolloutWait = std::chrono::milliseconds(600),
            .RT = rt_,
            .Log = log_ = std::tmpfile()};
  }
  // A host whose stored device state is enrolled as "dev_host" and holds
  // the placement document with these placements.
  std::unique_ptr<Host> Enrolled(const std::vector<protocol::Placement>& ps) {
    // These fixed seed bytes are the host's signing key; the countersignature test rebuilds the
    // same key from 32 bytes of 9, so the two must change together.
    device::State s;
    s.seed = Bytes(32, 9);
    s.host = Bytes(32, 8);
    s.dev = "dev_host";
    s.have.trust = -1;
    protocol::PlacementDoc doc{.host = "dev_host", .placements = ps};
    std::string text = json::Marshal(doc);
    // The document goes straight into the stored state, under the device id it is addressed to, so
    // no check-in has to deliver it.
    s.docs["placement"] = ToBytes(text);
    std::filesystem::create_directories(dir_ + "/state");
    // The state file has to be on disk before New runs, since the host takes its enrolment and its
    // document from there.
    EXPECT_TRUE(WriteFileDurable(dir_ + "/state/host-state.json", json::Marshal(s), 0600));
    for (const auto& p : ps) rt_->port_of[p.id] = p.port;
    auto h = Host::New(Cfg());
    EXPECT_TRUE(h) << h.error().text();
    // Null after a failure, which is already recorded by then; callers assert on the pointer
    // before using it.
    return h ? std::move(*h) : nullptr;
  }
  // The host writes to this same stream, and C requires a flush or a seek between writing and
  // reading it. Reading on to the end of the file is what lets the host write again afterwards.
  // Each call returns the log from its start, not just the new lines.
  std::string Log() const {
    std::fflush(log_);
    std::rewind(log_);
    std::string out;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, log_)) > 0;) out.append(buf, n);
    return out;
  }
  std::string Inst(const std::string& id) const { return dir_ + "/state/instances/" + id; }

  const Context ctx_ = Context::Background();
  std::string dir_;
  std::shared_ptr<RecordingRuntime> rt_;
  mutable std::FILE* log_ = nullptr;
};

TEST(CheckPlacements, RefusalsInListOrder) {
  RecordingRuntime addrs;
  struct Row {
    std::vector<protocol::Placement> ps;
    std::string want;
  };
  // Takes the placement by value, so each row changes its own copy.
  auto kind = [](protocol::Placement p, std::string k) {
    p.kind = std::move(k);
    return p;
  };
  // The rows pin the edges: an id may have 64 characters but not 65, and the ports 4242 and 4400
  // are both inside the range while 4241 and 4401 are not. Two placements on port 4250 share an
  // address as well, and the refusal names the port. Messages name the placements in list order,
  // "b" before "a", not sorted.
  const std::vector<Row> rows = {
      {{}, ""},
      {{P("a", 4242), P("b", 4243)}, ""},
      {{P("a", 4242), P("a", 4243)}, R"(placement "a": bad id, kind or port)"},
      {{P(std::string(65, 'x'), 4242)},
       R"(placement ")" + std::string(65, 'x') + R"(": bad id, kind or port)"},
      {{P(std::string(64, 'x'), 4242)}, ""},
      {{P("a.b", 4242)}, R"(placement "a.b": bad id, kind or port)"},
      {{P("", 4242)}, R"(placement "": bad id, kind or port)"},
      {{kind(P("a", 4242), "gateway")}, R"(placement "a": bad id, kind or port)"},
      {{kind(P("a", 4242), "Relay")}, R"(placement "a": bad id, kind or port)"},
      {{P("a", 4241)}, R"(placement "a": bad id, kind or port)"},
      {{P("a", 4401)}, R"(placement "a": bad id, kind or port)"},
      {{P("a", 4400), P("b", 4242)}, ""},
      {{P("b", 4250), P("a", 4250)}, R"(placements "b" and "a": both on port 4250)"},
      {{P("b", 4250), P("a", 4255)}, R"(placements "b" and "a": both on address 10.0.0.0)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.want);
    Status st = CheckPlacements(row.ps, 4242, 4400, &addrs);
    if (row.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), row.want);
    }
  }
  // Without static addresses only the ports must differ.
  EXPECT_TRUE(CheckPlacements({P("b", 4250), P("a", 4255)}, 4242, 4400, nullptr));
}

TEST_F(HostTest, MemPctAndSafeReads) {
  ASSERT_TRUE(WriteFileDurable(dir_ + "/mem",
                               "MemTotal:  1000 kB\nMemFree: 5 kB\nMemAvailable: 250 kB\n", 0644));
  // (1000 - 250) * 100 / 1000 = 75. Counting from MemFree instead would give 99, so the result
  // shows which line is used.
  EXPECT_EQ(MemPct(dir_ + "/mem"), 75);
  EXPECT_EQ(MemPct(dir_ + "/none"), 0);
  // Without a MemTotal line the total is 0, and the answer must be 0 rather than a division by
  // zero.
  ASSERT_TRUE(WriteFileDurable(dir_ + "/mem", "MemAvailable: 250 kB\n", 0644));
  EXPECT_EQ(MemPct(dir_ + "/mem"), 0);

  // The link points to a readable regular file, so the refusal is about the link itself and not
  // about what it leads to.
  ASSERT_EQ(::symlink((dir_ + "/mem").c_str(), (dir_ + "/link").c_str()), 0);
  auto link = ReadFileSafe(dir_ + "/link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().text(), dir_ + "/link: not a regular file");
  auto folder = ReadFileSafe(dir_);
  ASSERT_FALSE(folder);
  EXPECT_TRUE(Is(folder.error(), kErrNotRegular));
  auto missing = ReadFileSafe(dir_ + "/none");
  ASSERT_FALSE(missing);
  // A missing file keeps its own error and is not reported as kErrNotRegular, so a caller can tell
  // "not there yet" from "something else is in its place".
  EXPECT_TRUE(IsNotExist(missing.error()));
  // Ten bytes over the limit: the read is cut at 1 MiB and still succeeds, so a caller can't learn
  // from the result that the file was longer.
  ASSERT_TRUE(WriteFileDurable(dir_ + "/big", std::string((1 << 20) + 10, 'k'), 0644));
  EXPECT_EQ(ReadFileSafe(dir_ + "/big").value_or("").size(), size_t{1} << 20);
}

// Unenrolled without a code file: Run ends at once with the error, and no
// retry is logged.
TEST_F(HostTest, RunWithoutCodeFileEndsAtOnce) {
  auto h = Host::New(Cfg());
  ASSERT_TRUE(h) << h.error().text();
  // New already makes the instances folder, before any enrolment. Mode 0711 lets other users pass
  // through to a folder whose name they know, but not list the names.
  EXPECT_EQ(ModeOf(dir_ + "/state/instances"), 0711u);
  Status st = (*h)->Run(ctx_);
  ASSERT_FALSE(st);
  // Both checks must hold on one error: the host's own error for the caller to match, and the
  // wrapped read error that says why.
  EXPECT_TRUE(Is(st.error(), kErrNoInfraCode));
  EXPECT_TRUE(IsNotExist(st.error()));
  EXPECT_EQ(st.error().text(), "host: no device and no infra code: open " + dir_ +
                                   "/infra-code: no such file or directory");
  EXPECT_EQ(Log(), "");

  Config bad = Cfg();
  bad.RT.reset();
  EXPECT_EQ(Host::New(bad).error().text(), "host: no runtime");
}

// The first pass prepares each folder and starts each instance; the
// identity is 0600 and stays; the code is countersigned by the host's key
// for the instance's keys; a steady pass writes nothing.
TEST_F(HostTest, FoldersAndSteadyPass) {
  protocol::Placement a = P("plc_a", 4242);
  a.code = "ABCD-EFGH-JKMN";
  a.anchor = protocol::Kid("ed25519", Bytes(32, 1));
  auto h = Enrolled({a, P("plc_b", 4243)});
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h).Reconcile(ctx_));
  EXPECT_EQ(rt_->Calls(), (std::vector<std::string>{"ensure plc_a", "ensure plc_b"}));
  // The instance's user id is the base plus its port, 300000 + 4242 = 304242, so placements with
  // different ports run under different users.
  EXPECT_EQ(rt_->uids["plc_a"], 300000 + 4242);
  const std::string d = Inst("plc_a");
  EXPECT_EQ(ModeOf(d), 0755u);
  EXPECT_EQ(ModeOf(d + "/run"), 0700u);
  EXPECT_EQ(ModeOf(d + "/identity.json"), 0600u);
  EXPECT_EQ(ModeOf(d + "/code.json"), 0600u);
  EXPECT_EQ(ModeOf(d + "/params.json"), 0640u);
  // Compared as exact text, so field order counts. The org is the placement's "org_a", not the
  // host's "org_op", and the control URL is the host's own because InstanceControlURL is empty
  // here.
  EXPECT_EQ(ReadFile(d + "/params.json").value_or(""),
            R"({"control_url":"http://127.0.0.1:1","controller_id":"ctl_test","org":"org_a",)"
            R"("anchor":")" +
                a.anchor +
                R"(","placement":"plc_a","kind":"lighthouse","name":"lh-plc_a","port":4242})");
  RestartRecord rr;
  ASSERT_TRUE(json::Unmarshal(ReadFile(d + "/restart.json").value_or(""), &rr));
  // The first pass writes a record although no restart took place; later sequence numbers are
  // compared against it.
  EXPECT_EQ(rr.result, "baseline");
  EXPECT_FALSE(std::filesystem::exists(Inst("plc_b") + "/code.json"));

  // The proof verifies under the host's key for the instance's keys.
  IdentityFile id;
  ASSERT_TRUE(json::Unmarshal(*ReadFile(d + "/identity.json"), &id));
  CodeFile code;
  ASSERT_TRUE(json::Unmarshal(*ReadFile(d + "/code.json"), &code));
  EXPECT_EQ(code.code, "ABCD-EFGH-JKMN");
  std::array<uint8_t, 32> s{};
  std::copy(id.seed.begin(), id.seed.end(), s.begin());
  // The instance's key id and X25519 public key are derived again from the stored identity, so the
  // check fails if the proof was made for other keys than the ones in the folder.
  std::string kid = protocol::Ed25519Signer(protocol::Ed25519KeyFromSeed(s)).Public().Kid();
  Bytes pub = crypto::X25519Public(id.host).value();
  std::array<uint8_t, 32> hs{};
  hs.fill(9);
  protocol::PublicKey hostpub = protocol::Ed25519Signer(protocol::Ed25519KeyFromSeed(hs)).Public();
  EXPECT_EQ(code.proof.host, hostpub.Kid());
  Bytes sig = B64UrlDecode(code.proof.sig).value_or(Bytes{});
  EXPECT_TRUE(protocol::VerifyPlacementCountersig(hostpub, sig, "org_a", "lighthouse", "lh-plc_a",
                                                  kid, pub));

  // Steady: nothing is written, nothing started.
  std::map<std::string, std::filesystem::file_time_type> before;
  // Folders are listed along with files. Creating or renaming an entry changes its folder's time,
  // so even a file replaced by identical content would show up.
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/state/instances"))
    before[e.path()] = e.last_write_time();
  const std::string idtext = *ReadFile(d + "/identity.json");
  ASSERT_TRUE((*h).Reconcile(ctx_));
  EXPECT_EQ(rt_->Calls(), std::vector<std::string>{});
  for (auto& e : std::filesystem::recursive_directory_iterator(dir_ + "/state/instances"))
    EXPECT_EQ(before[e.path()], e.last_write_time()) << e.path();
  EXPECT_EQ(*ReadFile(d + "/identity.json"), idtext);

  // Once the instance has enrolled with this code, the code file goes.
  Result<Digest> hashed = protocol::HashCode(a.code);
  // Plays the instance's part: its state names a device and the base64url hash of the code it
  // redeemed. The host compares by that hash, so the code itself need not appear in the state.
  ASSERT_TRUE(WriteFileDurable(
      d + "/run/state.json",
      R"({"dev":"dev_i","redeemed":")" + B64UrlEncode(std::span<const uint8_t>(*hashed)) + "\"}",
      0600));
  ASSERT_TRUE((*h).Reconcile(ctx_));
  EXPECT_FALSE(std::filesystem::exists(d + "/code.json"));
  EXPECT_EQ(*ReadFile(d + "/identity.json"), idtext);
}

// An identity is never minted over a regular file; a link in its place is
// replaced by a fresh one. Errors come back one line per placement and the
// pass goes on.
TEST_F(HostTest, IdentityGuardAndPerPlacementErrors) {
  auto h = Enrolled({P("plc_a", 4242), P("plc_b", 4243), P("plc_c", 4244)});
  ASSERT_TRUE(h);
  std::filesystem::create_directories(Inst("plc_a"));
  std::filesystem::create_directories(Inst("plc_b"));
  // Two kinds of damage, text that isn't JSON and valid JSON with an empty seed. Both must stop
  // before the runtime is called, as the call list below shows, because a fresh identity would
  // lose the keys the instance had.
  ASSERT_TRUE(WriteFileDurable(Inst("plc_a") + "/identity.json", "{not json", 0600));
  ASSERT_TRUE(WriteFileDurable(Inst("plc_b") + "/identity.json", R"({"seed":""})", 0600));
  Status st = (*h).Reconcile(ctx_);
  ASSERT_FALSE(st);
  const std::string ida = Inst("plc_a") + "/identity.json", idb = Inst("plc_b") + "/identity.json";
  EXPECT_EQ(st.error().text(),
            "plc_a: host: " + ida +
                ": invalid character 'n' looking for beginning of object key string (refusing "
                "to mint over it)\nplc_b: host: " +
                idb + ": no identity (refusing to mint over it)");
  EXPECT_EQ(rt_->Calls(), std::vector<std::string>{"ensure plc_c"});
  EXPECT_EQ(*ReadFile(ida), "{not json");

  std::filesystem::remove(ida);
  ASSERT_EQ(::symlink("/etc/hostname", ida.c_str()), 0);
  // With its damaged file gone, plc_b gets past the identity step and reaches Ensure, where the
  // planned failure waits. The error is then the runtime's text behind the placement's id.
  std::filesystem::remove(idb);
  rt_->fail["plc_b"] = "boom";
  st = (*h).Reconcile(ctx_);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "plc_b: boom");
  EXPECT_FALSE(std::filesystem::is_symlink(ida));
  IdentityFile id;
  ASSERT_TRUE(json::Unmarshal(*ReadFile(ida), &id));
  EXPECT_EQ(id.seed.size(), 32u);
}

// Restarts: a raised sequence restarts an instance present on its image
// ("ok" once it listens, "not-listening" when it doesn't, "failed" when the
// runtime fails); without one it is "superseded" and started fresh.
// Instances and folders no longer placed go.
TEST_F(HostTest, RestartsAndRemovals) {
  protocol::Placement a = P("plc_a", 4242);
  auto h = Enrolled({a});
  ASSERT_TRUE(h);
  // This pass starts the instance and writes the baseline record, so that sequence 1 below counts
  // as raised.
  ASSERT_TRUE((*h).Reconcile(ctx_));
  rt_->Calls();
  auto Record = [&] {
    RestartRecord rr;
    EXPECT_TRUE(json::Unmarshal(ReadFile(Inst("plc_a") + "/restart.json").value_or(""), &rr));
    return std::pair(rr.seq, rr.result);
  };
  // The old host is dropped before its state file is rewritten and a new one is built from it. The
  // folder and the runtime's instances carry over, so the new host sees the earlier record and the
  // running instance.
  auto Place = [&](protocol::Placement p) {
    h.reset();
    h = Enrolled({p});
  };

  a.restart_seq = 1;
  Place(a);
  ASSERT_TRUE(h->Reconcile(ctx_));
  EXPECT_EQ(rt_->Calls(), std::vector<std::string>{"restart plc_a"});
  EXPECT_EQ(Record(), Rec(1, "ok"));

  a.restart_seq = 2;
  Place(a);
  // The status file from the previous restart said "listening" on the right port. Expecting
  // "not-listening" now means that old file must not count as proof of this restart. The pass
  // still succeeds, after waiting out the 600 ms of RolloutWait.
  rt_->listen = false;
  ASSERT_TRUE(h->Reconcile(ctx_));
  EXPECT_EQ(Record(), Rec(2, "not-listening"));
  EXPECT_NE(Log().find("instance plc_a: not listening within 600ms"), std::string::npos) << Log();

  // No instance on the placement's image: superseded, then a fresh start.
  a.restart_seq = 3;
  // The running instance is still on image A, so restarting it would bring back the wrong image.
  // The pass starts it on B through Ensure and records sequence 3 as settled, so it isn't carried
  // out later.
  a.image = kImgB;
  Place(a);
  rt_->Calls();
  rt_->listen = true;
  ASSERT_TRUE(h->Reconcile(ctx_));
  EXPECT_EQ(rt_->Calls(), std::vector<std::string>{"ensure plc_a"});
  EXPECT_EQ(Record(), Rec(3, "superseded"));
  EXPECT_NE(Log().find("instance plc_a: restart 3 superseded (starting fresh)"), std::string::npos);
  EXPECT_NE(Log().find("instance plc_a: sha256:aaaaaaaaaaaa -> sha256:bbbbbbbbbbbb"),
            std::string::npos);

  // A pending record left by a host that stopped mid-restart reads
  // "unknown"; the runtime's failure is "failed".
  ASSERT_TRUE(
      WriteFileDurable(Inst("plc_a") + "/restart.json", R"({"seq":3,"result":"pending"})", 0600));
  auto rep = h->Report(ctx_);
  ASSERT_TRUE(rep) << rep.error().text();
  EXPECT_EQ(rep->instances.at(0).restart_result, "unknown");
  // The instance now runs on image B, as placed, so the host takes the restart path and meets the
  // runtime's failure. The sequence is recorded as 4 even so, and the error also comes back from
  // the pass.
  a.restart_seq = 4;
  Place(a);
  rt_->restart_fail = true;
  Status failed = h->Reconcile(ctx_);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "plc_a: no container for placement plc_a");
  EXPECT_EQ(Record(), Rec(4, "failed"));
  rt_->calls.clear();

  // Removal: the document drops the placement; its instance and folder go,
  // a plain file in the folder root stays.
  ASSERT_TRUE(WriteFileDurable(dir_ + "/state/instances/note.txt", "x", 0600));
  std::filesystem::create_directories(Inst("stray"));
  rt_->states["gone"] = {.ID = "i-gone", .Running = true};
  h.reset();
  h = Enrolled({});
  ASSERT_TRUE(h->Reconcile(ctx_));
  EXPECT_EQ(rt_->Calls(), (std::vector<std::string>{"remove gone", "remove plc_a"}));
  EXPECT_FALSE(std::filesystem::exists(Inst("stray")));
  EXPECT_FALSE(std::filesystem::exists(Inst("plc_a")));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/state/instances/note.txt"));
}

// The report's states, and a pass whose reconcile changes them answers
// true; the check-in's failure (no control here) doesn't stop the pass.
TEST_F(HostTest, ReportStatesAndTick) {
  auto h = Enrolled({P("plc_a", 4242), P("plc_b", 4243), P("plc_c", 4244)});
  ASSERT_TRUE(h);
  auto rep = h->Report(ctx_);
  ASSERT_TRUE(rep) << rep.error().text();
  ASSERT_EQ(rep->instances.size(), 3u);
  // Nothing has been started yet: a placement the runtime doesn't know is reported as "stopped",
  // with the other fields at their defaults.
  EXPECT_EQ(rep->instances[0],
            (protocol::EdgeInstanceInfo{.placement = "plc_a", .state = "stopped"}));

  // The placements go from "stopped" to "running" within this pass, which is the change that makes
  // it answer true.
  EXPECT_TRUE(h->Tick(ctx_));
  EXPECT_NE(Log().find(" edge-host check-in: "), std::string::npos) << Log();
  rep = h->Report(ctx_);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->instances[0].state, "running");
  EXPECT_EQ(rep->instances[0].image, kImgA);
  EXPECT_EQ(rep->instances[0].restart_result, "baseline");

  // Running but not yet listening on its port: stopped; ended with exit 1:
  // failed; its status says failed: failed even while it runs.
  RecordingRuntime::Listening(Inst("plc_a"), 9999);
  rt_->states["plc_b"].Running = false;
  rt_->states["plc_b"].Exit = 1;
  ASSERT_TRUE(WriteFileDurable(Inst("plc_c") + "/run/status.json", R"({"state":"failed"})", 0644));
  rep = h->Report(ctx_);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->instances[0].state, "stopped");
  EXPECT_EQ(rep->instances[1].state, "failed");
  EXPECT_EQ(rep->instances[1].exit, 1);
  EXPECT_EQ(rep->instances[2].state, "failed");

  // A steady pass answers false.
  RecordingRuntime::Listening(Inst("plc_a"), 4242);
  rt_->states["plc_b"] = {.ID = "x", .Running = true, .Image = kImgA};
  RecordingRuntime::Listening(Inst("plc_b"), 4243);
  RecordingRuntime::Listening(Inst("plc_c"), 4244);
  EXPECT_FALSE(h->Tick(ctx_));

  // Without the runtime's list the host can't tell what its instances are doing, so it skips the
  // check-in instead of reporting a guess, and the pass answers false.
  rt_->list_fail = true;
  EXPECT_FALSE(h->Tick(ctx_));
  EXPECT_NE(Log().find("runtime: podman: 500: down (no check-in this tick)"), std::string::npos);
}

}  // namespace
}  // namespace korvel::edge::host
