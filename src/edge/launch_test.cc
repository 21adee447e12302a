// The edge launchers in-process over a recording runtime, and as a child
// process stopped by a signal.
#include "edge/launch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "base/testing/spawn.h"

namespace korvel::edge {
namespace launch_test {

using Words = std::vector<std::string>;

// Takes ownership of f, which is closed here, so a caller can't use it afterwards. The flush and
// rewind come first because f was just written, and C requires one of them before a stream
// switches from writing to reading.
std::string Slurp(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Waits for ctx to end.
void WaitDone(const Context& ctx) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  uint64_t id = ctx.OnCancel([&] {
    // Notifying with mu held matters because cv lives on the waiter's stack: the waiter can't get
    // past wait, and so can't destroy cv, until notify_all has returned and the lock is released.
    std::lock_guard lk(mu);
    done = true;
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  // The predicate covers a context that ended before this line was reached: done is then already
  // true and no wake-up is needed.
  cv.wait(lk, [&] { return done; });
  lk.unlock();
  ctx.Unsubscribe(id);
}

// Records what the launchers build; each step answers as told.
struct Recorder : Runtime {
  std::vector<std::string> calls;
  // The optionals stay empty until the matching step is called, which lets a test tell a step that
  // was never reached from one given default settings.
  std::optional<PodmanSettings> podman;
  std::string v4, v6;
  std::optional<HostConfig> host;
  std::optional<InstanceConfig> instance;
  std::optional<NodeConfig> node;
  Status setup = Ok(), build = Ok(), run = Ok();
  bool wait = false;  // Run waits for its context
  std::FILE* announce = nullptr;

  // Points back at the Recorder without owning it, so the Recorder must outlive the runner.
  struct R : Runner {
    Recorder* r;
    explicit R(Recorder* rr) : r(rr) {}
    Status Run(const Context& ctx) override {
      r->calls.push_back("run");
      if (r->announce) {
        std::fputs("running\n", r->announce);
        std::fflush(r->announce);
      }
      if (r->wait) WaitDone(ctx);
      return r->run;
    }
  };
  // Shared by the three factories, which store their config before calling it, so a test can still
  // inspect the config when build is a failure. A failing build yields no runner, and "run" is
  // then never recorded.
  Result<std::unique_ptr<Runner>> Made() {
    if (!build) return Fail(build.error());
    return std::unique_ptr<Runner>(std::make_unique<R>(this));
  }
  Status SetupPodman(const Context&, const PodmanSettings& p, std::string_view a,
                     std::string_view b) override {
    calls.push_back("setup");
    podman = p;
    v4 = a;
    v6 = b;
    return setup;
  }
  Result<std::unique_ptr<Runner>> NewHost(const HostConfig& c) override {
    calls.push_back("new");
    host = c;
    return Made();
  }
  Result<std::unique_ptr<Runner>> OpenInstance(const InstanceConfig& c) override {
    calls.push_back("open");
    instance = c;
    return Made();
  }
  Result<std::unique_ptr<Runner>> OpenNode(const NodeConfig& c) override {
    calls.push_back("open");
    node = c;
    return Made();
  }
};

struct Outcome {
  int code;
  std::string err;
};

// Runs a launcher on temporary streams and returns its code with the captured error text. rt may
// be null, which the launchers report as a missing runtime. Output is read just to close its file;
// the text is dropped.
template <class F>
Outcome Launch(F f, const Words& w, Runtime* rt) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  int code = f(w, out, err, rt);
  Slurp(out);
  return {code, Slurp(err)};
}

// A variable that the host launcher reads but that is absent from this list would leak from the
// developer's shell into the cases, so a new one has to be added here too.
constexpr const char* kHostEnv[] = {"KORVEL_CONTROL_URL",        "KORVEL_EDGE_INSTANCE_CONTROL_URL",
                                    "KORVEL_EDGE_ORG",           "KORVEL_EDGE_ANCHOR",
                                    "KORVEL_EDGE_CONTROLLER_ID", "KORVEL_EDGE_ROLE",
                                    "KORVEL_EDGE_PUBLIC_V4",     "KORVEL_EDGE_PUBLIC_V6",
                                    "KORVEL_EDGE_PORTS"};

// Sets the host's variables for one case, unsetting the others.
struct HostEnv {
  // An empty value in vars is set as an empty variable, not left unset; the "empty env keeps
  // defaults" case depends on that difference.
  explicit HostEnv(const std::map<std::string, std::string>& vars) {
    for (const char* v : kHostEnv) unsetenv(v);
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  ~HostEnv() {
    for (const char* v : kHostEnv) unsetenv(v);
  }
};

const Words kRequired = {"--control-url", "https://ctl.example", "--org", "org_a", "--anchor",
                         "kanchor",       "--controller-id",     "ctl_a"};

Words With(Words more) {
  Words w = kRequired;
  w.insert(w.end(), more.begin(), more.end());
  return w;
}

// Capitals are lowered, letters, digits, _ and - are kept, and another character becomes one dash,
// so "Host #1" gives "host--1" from its space and its #. The cut counts characters: 38 a's plus
// "übc" become 38 a's, a dash and b, which makes 40, and the c is dropped.
TEST(EdgeLabel, SanitizeLabel) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Edge Host #1 Rack.B", "edge-host--1-rack-b"},
      {"ok_name-2", "ok_name-2"},
      {std::string(45, 'A'), std::string(40, 'a')},
      // A character beyond ASCII is one character, whatever its length in
      // bytes, both for its dash and for the 40-character cut.
      {"über_host 1", "-ber_host-1"},
      {"Ñode", "-ode"},
      {"€🔑x", "--x"},  // three and four bytes
      {std::string(38, 'a') + "übc", std::string(38, 'a') + "-b"},
      {[] {
         // Thirty two-byte characters are 60 bytes but 30 characters, so they stay below the cut;
         // a cut at 40 bytes would leave 20 dashes.
         std::string s;
         for (int i = 0; i < 30; ++i) s += "ü";
         return s;
       }(),
       std::string(30, '-')},
      // Bytes that are no UTF-8 are a character each.
      {"\xff\xc3(x", "---x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(sanitizeLabel(c.in), c.want) << c.in;
}

// A flag beats its environment variable, which beats the default, and an empty variable counts as
// absent. The refused port ranges lack the dash, aren't numbers or start at 0.
TEST(EdgeHost, FlagsEnvironmentAndPorts) {
  struct Case {
    std::string name;
    Words words;
    std::map<std::string, std::string> env;
    int code;
    std::string err;          // exact standard error
    std::string role, ports;  // when it ran: the declaration
  } cases[] = {
      {"defaults", With({"--runtime", "inprocess"}), {}, 0, "", "lighthouse", "4242-4400"},
      {"env role",
       With({"--runtime", "inprocess"}),
       {{"KORVEL_EDGE_ROLE", "relay"}},
       0,
       "",
       "relay",
       "4242-4400"},
      {"flag wins",
       With({"--runtime", "inprocess", "--role", "lighthouse"}),
       {{"KORVEL_EDGE_ROLE", "relay"}},
       0,
       "",
       "lighthouse",
       "4242-4400"},
      {"empty env keeps defaults",
       With({"--runtime", "inprocess"}),
       {{"KORVEL_EDGE_ROLE", ""}, {"KORVEL_EDGE_PORTS", ""}},
       0,
       "",
       "lighthouse",
       "4242-4400"},
      {"env ports",
       With({"--runtime", "inprocess"}),
       {{"KORVEL_EDGE_PORTS", "5000-5100"}},
       0,
       "",
       "lighthouse",
       "5000-5100"},
      {"all from env",
       {"--runtime", "inprocess"},
       {{"KORVEL_CONTROL_URL", "https://c"},
        {"KORVEL_EDGE_ORG", "o"},
        {"KORVEL_EDGE_ANCHOR", "k"},
        {"KORVEL_EDGE_CONTROLLER_ID", "ctl_a"}},
       0,
       "",
       "lighthouse",
       "4242-4400"},
      // Parsing stops at "run": what follows is not applied.
      {"stops at a word",
       {"run", "--org", "x", "--control-url", "c", "--anchor", "a", "--controller-id", "i"},
       {},
       1,
       "korvel edge: --control-url, --org, --anchor and --controller-id are required\n"},
      {"no dash", With({"--ports", "5000"}), {}, 1, "korvel edge: --ports \"5000\": want lo-hi\n"},
      {"not numbers",
       With({"--ports", "a-b"}),
       {},
       1,
       "korvel edge: --ports \"a-b\": want lo-hi\n"},
      {"zero", With({"--ports", "0-100"}), {}, 1, "korvel edge: --ports \"0-100\": want lo-hi\n"},
      {"runtime", With({"--runtime", "docker"}), {}, 1, "korvel edge: --runtime \"docker\"\n"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that its destructor clears the variables before the next case
    // sets its own.
    HostEnv env(c.env);
    Recorder rec;
    Outcome o = Launch(RunEdgeHost, c.words, &rec);
    EXPECT_EQ(o.code, c.code) << c.name << ": " << o.err;
    if (c.code != 0) {
      EXPECT_EQ(o.err, c.err) << c.name;
      EXPECT_TRUE(rec.calls.empty()) << c.name;  // no runtime touched
      continue;
    }
    EXPECT_EQ(o.err, "") << c.name;
    ASSERT_TRUE(rec.host) << c.name;
    // The inprocess runtime has no "setup" step; without that flag, as in SettingsAndRuntimeSteps,
    // setup comes first.
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"new", "run"})) << c.name;
    EXPECT_EQ(rec.host->Report.role, c.role) << c.name;
    EXPECT_EQ(
        std::to_string(rec.host->Report.port_lo) + "-" + std::to_string(rec.host->Report.port_hi),
        c.ports)
        << c.name;
  }
}

// Without --runtime the launcher takes the podman path, so SetupPodman has to run before NewHost.
// The flags left out show the defaults, such as the korvel-edge network and the two-minute rollout
// wait.
TEST(EdgeHost, SettingsAndRuntimeSteps) {
  HostEnv env({});
  Recorder rec;
  Outcome o =
      Launch(RunEdgeHost,
             With({"--name", "Edge Host #1 Rack.B", "--public-v4", "198.51.100.7", "--cap", "20",
                   "--interval", "45s", "--podman-socket", "/run/p.sock", "--network-v6", ""}),
             &rec);
  ASSERT_EQ(o.code, 0) << o.err;
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"setup", "new", "run"}));
  ASSERT_TRUE(rec.podman && rec.host);
  EXPECT_EQ(rec.podman->Socket, "/run/p.sock");
  // The same --name reaches podman as a sanitized label but the host config unchanged, so the two
  // must not be swapped.
  EXPECT_EQ(rec.podman->Host, "edge-host--1-rack-b");
  EXPECT_EQ(rec.podman->Network, "korvel-edge");
  EXPECT_EQ(rec.podman->RequestTimeout, std::chrono::seconds(600));
  EXPECT_EQ(rec.v4, "10.89.240.0/22");
  EXPECT_EQ(rec.v6, "");
  EXPECT_EQ(rec.host->Name, "Edge Host #1 Rack.B");
  EXPECT_EQ(rec.host->InstanceControlURL, "");  // the host defaults it
  EXPECT_EQ(rec.host->CodeFile, "/etc/korvel/infra-code");
  EXPECT_EQ(rec.host->StateDir, "/var/lib/korvel-edge");
  EXPECT_EQ(rec.host->Report.public_v4, "198.51.100.7");
  EXPECT_EQ(rec.host->Report.cap, 20);
  EXPECT_EQ(rec.host->Interval, std::chrono::seconds(45));
  EXPECT_EQ(rec.host->RolloutWait, std::chrono::minutes(2));
  EXPECT_TRUE(std::holds_alternative<PodmanSettings>(rec.host->Runtime));

  // The name defaults to the machine's.
  Recorder plain;
  ASSERT_EQ(Launch(RunEdgeHost, With({"--runtime", "inprocess"}), &plain).code, 0);
  EXPECT_EQ(plain.host->Name, hostname());
  EXPECT_FALSE(plain.host->Name.empty());
}

// An error from setup, build or run is printed after "korvel edge: " and gives exit code 1, except
// kErrHostNotEnrolled, which gives 2 so that whoever started the process can tell it apart. It
// arrives wrapped in a prefix here, so the launcher has to recognise it through the wrapping.
TEST(EdgeHost, FailuresAndTheirExitCodes) {
  HostEnv env({});
  const Error other = NewError("host: declaration: edge_host: no declared public address");
  struct Case {
    std::string name;
    Status setup = Ok(), build = Ok(), run = Ok();
    int code;
    std::string err;
  } cases[] = {
      {"setup", Fail(NewError("podman socket: dial failed")), Ok(), Ok(), 1,
       "korvel edge: podman socket: dial failed\n"},
      {"new", Ok(), Fail(other), Ok(), 1,
       "korvel edge: host: declaration: edge_host: no declared public address\n"},
      {"not enrolled", Ok(), Ok(), Fail(Error::Prefix("enrol", kErrHostNotEnrolled)), 2,
       "korvel edge: enrol: " + kErrHostNotEnrolled.text() + "\n"},
      {"other run error", Ok(), Ok(), Fail(NewError("boom")), 1, "korvel edge: boom\n"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    rec.setup = c.setup;
    rec.build = c.build;
    rec.run = c.run;
    Outcome o = Launch(RunEdgeHost, kRequired, &rec);
    EXPECT_EQ(o.code, c.code) << c.name;
    EXPECT_EQ(o.err, c.err) << c.name;
  }
  Outcome unset = Launch(RunEdgeHost, kRequired, nullptr);
  EXPECT_EQ(unset.code, 1);
  EXPECT_EQ(unset.err, "korvel edge: the host runtime isn't part of this build\n");
  // Help has to work without a runtime: usage goes to standard error and the code is 1.
  Outcome help = Launch(RunEdgeHost, {"-h"}, nullptr);
  EXPECT_EQ(help.code, 1);
  EXPECT_NE(help.err.find("Usage of korvel edge --mode host:"), std::string::npos) << help.err;
}

TEST(EdgeInstance, SettingsAndFailures) {
  Recorder rec;
  Outcome o = Launch(RunEdgeInstance, {"--kind", "relay", "--dir", "/i", "--interval", "1m"}, &rec);
  ASSERT_EQ(o.code, 0) << o.err;
  ASSERT_TRUE(rec.instance);
  EXPECT_EQ(rec.instance->Kind, "relay");
  EXPECT_EQ(rec.instance->Dir, "/i");
  EXPECT_EQ(rec.instance->Interval, std::chrono::minutes(1));

  Recorder bad;
  bad.build = Fail(NewError("instance: params incomplete"));
  o = Launch(RunEdgeInstance, {}, &bad);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "korvel edge: instance: params incomplete\n");
  // OpenInstance stores its config before it reports the failure, so the defaults can be read from
  // a launch that failed.
  EXPECT_EQ(bad.instance->Dir, "/var/lib/korvel-instance");
  EXPECT_EQ(bad.instance->Interval, std::chrono::minutes(5));

  o = Launch(RunEdgeInstance, {}, nullptr);
  EXPECT_EQ(o.err, "korvel edge: the instance runtime isn't part of this build\n");
  EXPECT_EQ(o.code, 1);
}

class EdgeNode : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep runs that share the temporary directory from
    // deleting or overwriting each other's files.
    dir_ = std::filesystem::temp_directory_path() /
           ("korvel-edge-node-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Writes to the same node.json on each call, so a second call within a test replaces the file
  // that the first path refers to. Finish with one document before writing the next.
  std::string Params(const std::string& text) {
    std::string p = (dir_ / "node.json").string();
    EXPECT_TRUE(WriteFileDurable(p, text, 0600));
    return p;
  }
  std::filesystem::path dir_;
};

// Being a gateway brings the nft and IPv4 forwarding settings; a gateway with a nat64_image gets
// the translator, IPv6 forwarding and front settings as well. The first row shows that the image
// alone isn't enough: a relay that names one gets none of them.
TEST_F(EdgeNode, WhatEachKindGets) {
  struct Case {
    std::string params;
    bool nft, nat64;
  } cases[] = {
      {R"({"kind": "relay", "nat64_image": "img@sha256:x"})", false, false},
      {R"({"kind": "gateway", "site": "s1"})", true, false},
      {R"({"kind": "gateway", "nat64_image": "img@sha256:x"})", true, true},
      // Key names match without regard to case; unknown keys are ignored.
      {R"({"KIND": "gateway", "Nat64_Image": "img", "extra": 1})", true, true},
  };
  for (const Case& c : cases) {
    Recorder rec;
    Outcome o = Launch(RunEdgeNode,
                       {"--params", Params(c.params), "--state-dir", "/s", "--nft", "/bin/nft",
                        "--nft-profile", "v0compat", "--nat64-dir", "/n"},
                       &rec);
    ASSERT_EQ(o.code, 0) << c.params << o.err;
    ASSERT_TRUE(rec.node);
    const NodeConfig& n = *rec.node;
    EXPECT_EQ(n.StateDir, "/s");
    EXPECT_EQ(n.Nft.has_value(), c.nft) << c.params;
    EXPECT_EQ(n.Forward.has_value(), c.nft) << c.params;
    EXPECT_EQ(n.Nat64.has_value(), c.nat64) << c.params;
    EXPECT_EQ(n.Forward6.has_value(), c.nat64) << c.params;
    EXPECT_EQ(n.Front.has_value(), c.nat64) << c.params;
    EXPECT_EQ(n.FrontListen, c.nat64 ? "[::]:4443" : "") << c.params;
    if (c.nft) {
      EXPECT_EQ(n.Nft->Bin, "/bin/nft");
      EXPECT_EQ(n.Nft->Dir, "/s");
      EXPECT_EQ(n.Nft->Profile, "v0compat");
      EXPECT_EQ(n.Forward->Path, "/proc/sys/net/ipv4/ip_forward");
    }
    if (c.nat64) {
      EXPECT_EQ(n.Nat64->ConfDir, "/n");
      EXPECT_EQ(n.Forward6->Path, "/proc/sys/net/ipv6/conf/all/forwarding");
      EXPECT_EQ(n.Front->KeyPath, "/s/tls.key");
    }
  }
}

// The params file is read and decoded before the runtime is asked for anything, so a bad file
// leaves calls empty.
TEST_F(EdgeNode, ParamsRefusals) {
  std::string missing = (dir_ / "absent.json").string();
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {missing, "korvel edge: params: open " + missing + ": no such file or directory\n"},
      {Params("{"), "korvel edge: params: unexpected end of JSON input\n"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    Outcome o = Launch(RunEdgeNode, {"--params", c.path}, &rec);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, c.err);
    EXPECT_TRUE(rec.calls.empty());
  }
  Recorder typed;
  Outcome o = Launch(RunEdgeNode, {"--params", Params(R"({"kind": 5})")}, &typed);
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.err.starts_with("korvel edge: params: json: cannot unmarshal number")) << o.err;

  Recorder bad;
  bad.build = Fail(NewError("node: kind \"lighthouse\" (gateway or relay)"));
  o = Launch(RunEdgeNode, {"--params", Params(R"({"kind": "lighthouse"})")}, &bad);
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.err, "korvel edge: node: kind \"lighthouse\" (gateway or relay)\n");
  o = Launch(RunEdgeNode, {"--params", Params(R"({"kind": "relay"})")}, nullptr);
  EXPECT_EQ(o.err, "korvel edge: the node runtime isn't part of this build\n");
}

// The child side: runs the mode named by the variable with a runtime whose
// Run waits for the signal, and exits with the launcher's code.
constexpr const char* kChildEnv = "KORVEL_EDGE_TEST_CHILD";

// Uses the real standard streams because the parent watches the child's standard error for
// "running". Run returns Ok once its context ends, so a code of 0 means that the signal ended the
// context and the launcher came back normally.
int ChildMain(const std::string& mode, const std::string& params) {
  Recorder rec;
  rec.wait = true;
  rec.announce = stderr;
  if (mode == "host") return RunEdgeHost(With({"--runtime", "inprocess"}), stdout, stderr, &rec);
  if (mode == "instance") return RunEdgeInstance({}, stdout, stderr, &rec);
  return RunEdgeNode({"--params", params}, stdout, stderr, &rec);
}

// One test plays both sides. The parent starts this same binary with a filter for this test and
// the variable set; the child sees the variable and runs a launcher instead. Renaming the test
// means changing the filter string too, or the child would match no test and never announce
// itself.
TEST(EdgeSignals, EndEachModeWithExitZero) {
  // _Exit hands the launcher's code straight to the parent, skipping exit handlers and gtest's own
  // result. P must be set whenever the variable is, since a std::string can't be built from null.
  if (const char* mode = std::getenv(kChildEnv)) std::_Exit(ChildMain(mode, std::getenv("P")));
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("korvel-edge-signals-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string params = (dir / "node.json").string();
  ASSERT_TRUE(WriteFileDurable(params, R"({"kind": "relay"})", 0600));
  std::string errp = (dir / "child.err").string();
  for (const char* mode : {"host", "instance", "node"}) {
    for (int sig : {SIGINT, SIGTERM}) {
      std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
      std::string filter = "--gtest_filter=EdgeSignals.EndEachModeWithExitZero";
      korvel::testing::ExecLine line({self, filter}, {{kChildEnv, mode}, {"P", params}});
      const pid_t pid = korvel::testing::SpawnTo(line, "/dev/null", errp);
      ASSERT_GT(pid, 0);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::string err;
      // The signal must wait for "running": sent earlier, it could arrive before the launcher is
      // ready for it, and the default action of SIGINT and SIGTERM would kill the child. The
      // deadline turns a child that never gets there into a test failure.
      while (err.find("running\n") == std::string::npos &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        err = ReadFile(errp).value_or("");
      }
      ASSERT_NE(err.find("running\n"), std::string::npos) << mode << ": " << err;
      ::kill(pid, sig);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      // Tells a normal exit from death by the signal, which waitpid also reports. The exit status
      // below has meaning only for a normal exit.
      EXPECT_TRUE(WIFEXITED(status)) << mode << " " << sig;
      EXPECT_EQ(WEXITSTATUS(status), 0)
          << mode << " " << sig << ": " << ReadFile(errp).value_or("");
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace launch_test
}  // namespace korvel::edge
