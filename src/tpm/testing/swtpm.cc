/*
 * Runs a swtpm process for tests and changes its TPM's state on request. Start makes a temporary
 * directory, spawns swtpm on a reserved port pair and polls until it answers; only then does the
 * object take over the process and get its TCTI string. The helpers that extend a PCR, set the
 * lock-out or move the clock each open a channel from that string, so they need a started and not
 * yet stopped swtpm. SwTPMTest keeps one such object in a static for a whole suite.
 */
#include "tpm/testing/swtpm.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/file.h"
#include "base/sha256.h"
#include "base/testing/loopback_ports.h"

extern char** environ;

namespace korvel::tpm::testing {
namespace {

// A loopback port P held for this test process together with P+1: the
// swtpm TCTI reaches the control channel at the port after the command port.
Result<int> FreePortPair() {
  if (int port = korvel::testing::ReserveLoopbackPorts(2)) return port;
  return Fail("pick a free port: no two adjacent free loopback ports");
}

// A true result says only that something listens on the port, not that it is the swtpm just
// started; Start checks that separately.
bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

std::string LogTail(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return "";
  return text->size() > 2000 ? text->substr(text->size() - 2000) : *text;
}

}  // namespace

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // The old value is copied before the change, because setenv may invalidate the pointer getenv
  // returned. An empty old_ records that the variable was not set, so the destructor unsets it
  // instead of leaving an empty string.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // The error_code form yields no entries for a missing directory instead of throwing. Directory
  // order is unspecified, hence the sort.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string MakeTempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / fmt::format("{}-XXXXXX", prefix)).string();
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer that ends in a
  // null byte.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) return "";
  return buf.data();
}

Result<std::unique_ptr<SwTPM>> SwTPM::Start() {
  // The directory belongs to t once it is made, so an early return removes it. pid_ stays -1 until
  // swtpm has answered, so the destructor then has no process to stop.
  std::unique_ptr<SwTPM> t(new SwTPM());
  t->dir_ = MakeTempDir("korvel-swtpm");
  if (t->dir_.empty())
    return Fail(fmt::format("swtpm: temporary directory: {}", std::strerror(errno)));
  std::string state = t->dir_ + "/state";
  std::string log = t->dir_ + "/swtpm.log";
  std::filesystem::create_directory(state);
  std::string last;
  for (int attempt = 0; attempt < 5; ++attempt) {
    int port = KORVEL_TRY(FreePortPair());
    int ctrl = port + 1;
    std::vector<std::string> args = {
        "swtpm",
        "socket",
        "--tpm2",
        "--server",
        fmt::format("type=tcp,port={},bindaddr=127.0.0.1", port),
        "--ctrl",
        fmt::format("type=tcp,port={},bindaddr=127.0.0.1", ctrl),
        "--tpmstate",
        "dir=" + state,
        "--flags",
        "not-need-init,startup-clear",
        "--log",
        "file=" + log,
    };
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, "swtpm", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number rather than setting errno. A failed spawn ends Start
    // at once; only a process that started and did not come up leads to another attempt.
    if (rc != 0) return Fail(fmt::format("swtpm: start: {}", std::strerror(rc)));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        // waitpid has reaped the process, so its number may be given to another one: the flag
        // keeps the kill below from reaching a stranger.
        exited = true;
        break;
      }
      // A port taken by someone else makes swtpm exit at once: make sure
      // the listener that answered is still ours.
      if (Accepts(port) && (std::this_thread::sleep_for(std::chrono::milliseconds(50)),
                            ::waitpid(pid, &status, WNOHANG) == 0)) {
        t->pid_ = pid;
        t->tcti_ = fmt::format("swtpm:host=127.0.0.1,port={}", port);
        return t;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    last = LogTail(log);
  }
  return Fail("swtpm: did not start: " + last);
}

SwTPM::~SwTPM() {
  // swtpm must be gone before its state directory is removed, or it could still write there. The
  // error_code form keeps the destructor from throwing.
  Stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Status SwTPM::ExtendPCR(uint32_t pcr, std::string_view data) const {
  TPMChannel ch = KORVEL_TRY(TPMChannel::Open(tcti_));
  TPML_DIGEST_VALUES digests{};
  digests.count = 1;
  digests.digests[0].hashAlg = TPM2_ALG_SHA256;
  Digest d = Sha256(data);
  std::memcpy(digests.digests[0].digest.sha256, d.data(), d.size());
  TSS2_RC rc = Esys_PCR_Extend(ch.esys(), ESYS_TR_PCR0 + pcr, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                               ESYS_TR_NONE, &digests);
  if (rc != TSS2_RC_SUCCESS) return Fail(fmt::format("PCR_Extend {}: {}", pcr, Tss2_RC_Decode(rc)));
  return Ok();
}

Status SwTPM::SetDictionaryAttack(uint32_t max_tries, uint32_t recovery,
                                  uint32_t lockout_recovery) const {
  TPMChannel ch = KORVEL_TRY(TPMChannel::Open(tcti_));
  // The reset keeps earlier failures from counting against the new limit: with 2 left over and
  // max_tries 3, a single wrong value would already lock the TPM out.
  TSS2_RC rc = Esys_DictionaryAttackLockReset(ch.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD,
                                              ESYS_TR_NONE, ESYS_TR_NONE);
  if (rc != TSS2_RC_SUCCESS)
    return Fail(fmt::format("DictionaryAttackLockReset: {}", Tss2_RC_Decode(rc)));
  rc =
      Esys_DictionaryAttackParameters(ch.esys(), ESYS_TR_RH_LOCKOUT, ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                      ESYS_TR_NONE, max_tries, recovery, lockout_recovery);
  if (rc != TSS2_RC_SUCCESS)
    return Fail(fmt::format("DictionaryAttackParameters: {}", Tss2_RC_Decode(rc)));
  return Ok();
}

Status SwTPM::AdvanceClock(uint32_t seconds) const {
  TPMChannel ch = KORVEL_TRY(TPMChannel::Open(tcti_));
  TPMS_TIME_INFO* now = nullptr;
  TSS2_RC rc = Esys_ReadClock(ch.esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &now);
  if (rc != TSS2_RC_SUCCESS) return Fail(fmt::format("ReadClock: {}", Tss2_RC_Decode(rc)));
  // Clock counts milliseconds and ClockSet takes an absolute time. The seconds are widened before
  // the multiplication, since 5,000,000 seconds give 5,000,000,000 ms, more than 32 bits hold. The
  // value is taken before now is freed.
  const UINT64 to = now->clockInfo.clock + uint64_t{seconds} * 1000;
  Esys_Free(now);
  rc = Esys_ClockSet(ch.esys(), ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, to);
  if (rc != TSS2_RC_SUCCESS) return Fail(fmt::format("ClockSet: {}", Tss2_RC_Decode(rc)));
  return Ok();
}

void SwTPM::Stop() {
  // The guard makes a second call do nothing and matters for -1, with which kill would signal
  // every process it may. The wait reaps the child, so swtpm has ended when Stop returns.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::unique_ptr<SwTPM> SwTPMTest::tpm_;
std::string SwTPMTest::start_error_;

void SwTPMTest::SetUpTestSuite() {
  auto t = SwTPM::Start();
  if (t) {
    tpm_ = std::move(*t);
  } else {
    // A failed start is kept as text so that SetUp can report it in each test.
    start_error_ = t.error().text();
  }
}

void SwTPMTest::TearDownTestSuite() { tpm_.reset(); }

void SwTPMTest::SetUp() {
  if (!tpm_) FAIL() << start_error_;
}

}  // namespace korvel::tpm::testing
