/*
 * Runs the real signer executable as a child process and keeps its files in one scratch directory.
 * Run and Start both write the config member to disk and go through Spawn, so a change to config
 * reaches a process only at its launch. Run waits for its child in Collect; Start leaves the child
 * serving and records it in pid_, which Stop and the destructor rely on. StartAllocator chains
 * these steps, and CosignAndAppend talks to the process left serving.
 */
#include "signer/testing/harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string_view>
#include <thread>

#include "base/file.h"
#include "base/json.h"
#include "base/testing/spawn.h"
#include "net/client.h"
#include "registry/delegation.h"
#include "signer/rpc/controller_signer.h"
#include "signer/trust/public_keys_records.h"

namespace korvel::signer::testing {

std::string KorvelBinary() { return KORVEL_BINARY; }

Result<std::unique_ptr<SignerHarness>> SignerHarness::Make(std::string signer_db_url,
                                                           const SwTPM& tpm) {
  // Owned from here on, so an early return below runs the destructor, which removes the scratch
  // directory.
  std::unique_ptr<SignerHarness> h(new SignerHarness());
  h->db_url_ = std::move(signer_db_url);
  h->dir = MakeTempDir("korvel-signer-");
  h->config_path = h->dir + "/signer.json";
  h->recovery = KORVEL_TRY(crypto::PrivateKey::Generate(crypto::KeyType::kX25519));
  h->recovery_pub = h->recovery.Public().Raw();
  KORVEL_TRY(WritePCRMap(tpm, h->dir + "/pcr-map.json", "test-image", kPCRs));
  h->config = FileConfig{
      .db_url_env = kDBEnv,
      .controller_id = "ctl_test",
      .backend = "envelope",
      .state_dir = h->dir + "/state",
      .pcr_map = h->dir + "/pcr-map.json",
      .tpm = "simulator",
      .tpm_path = tpm.Tcti(),
      .recovery_pub = StdB64Encode(h->recovery_pub),
      .rp = {.id = "api.example.test"},
      .escrow = {.dir = h->dir + "/escrow"},
      .socket = h->dir + "/control.sock",
      .operator_socket = h->dir + "/operator.sock",
  };
  return h;
}

SignerHarness::~SignerHarness() {
  // The child is stopped before its directory goes, since its sockets, state and output files live
  // there.
  if (pid_ > 0) (void)Stop();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Status SignerHarness::WriteConfig() const {
  return WriteFileDurable(config_path, json::Marshal(config), 0600);
}

pid_t SignerHarness::Spawn(const std::vector<std::string>& args, const std::string& out,
                           const std::string& err) const {
  std::vector<std::string> words{KorvelBinary(), "signer"};
  words.insert(words.end(), args.begin(), args.end());
  words.push_back("--config");
  words.push_back(config_path);
  korvel::testing::EnvChanges changes(env.begin(), env.end());
  // Set after env is copied, so this URL wins over an env entry of the same name. The config file
  // holds just the variable's name, not the URL.
  changes[kDBEnv] = db_url_;
  korvel::testing::ExecLine line(std::move(words), changes);
  return korvel::testing::SpawnTo(line, out, err);
}

ProcessResult SignerHarness::Collect(pid_t pid, int timeout_s, const std::string& out,
                                     const std::string& err) const {
  ProcessResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  int status = 0;
  for (;;) {
    pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      // A child killed by a signal is reported the way a shell does it: SIGKILL, signal 9, gives
      // 137.
      r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The second waitpid blocks until the killed child is reaped, so no zombie is left; r.code
      // stays -1 to mark the timeout.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.out = ReadFile(out).value_or("");
  r.err = ReadFile(err).value_or("");
  return r;
}

ProcessResult SignerHarness::Run(std::vector<std::string> args) const {
  if (Status st = WriteConfig(); !st) return {.err = st.error().text()};
  int n = const_cast<SignerHarness*>(this)->runs_++;
  std::string out = dir + "/run" + std::to_string(n) + ".out";
  std::string err = dir + "/run" + std::to_string(n) + ".err";
  pid_t pid = Spawn(args, out, err);
  if (pid < 0) return {.err = "spawn failed"};
  return Collect(pid, 60, out, err);
}

Status SignerHarness::Start() {
  KORVEL_TRY(WriteConfig());
  pid_ = Spawn({"run"}, dir + "/serve.out", dir + "/serve.err");
  if (pid_ < 0) return Fail("spawn failed");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::string last;
  for (;;) {
    int status = 0;
    // Catches a child that exits during startup without waiting out the deadline. It is reaped
    // here, so pid_ is cleared to keep Stop from signalling a pid the system may reuse.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Fail("korvel signer run exited: " + ReadFile(dir + "/serve.err").value_or("") +
                  ReadFile(dir + "/serve.out").value_or(""));
    }
    bool up = true;
    for (const Client& c : {Control(), Operator()}) {
      auto r =
          c.HTTP->Do(Context::Background(), {.method = "GET", .path = c.Base + "/v1/signer/ops"});
      if (!r)
        last = r.error().text();
      else if (r->status != 200)
        last = "HTTP " + std::to_string(r->status) + " " + r->body;
      up = up && r && r->status == 200;
    }
    if (up) return Ok();
    if (std::chrono::steady_clock::now() > deadline) {
      ProcessResult r = Stop();
      return Fail("korvel signer run did not answer in 30 s (" + last + "): " + r.err + r.out);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The delegation names the allocator's public key, which is read from a serving signer after init.
// Hence two launches: the first without a delegation to fetch the key, the second with it in the
// config.
Result<std::string> SignerHarness::StartAllocator(const protocol::Signer& root,
                                                  std::string_view not_after) {
  config.allocator = RegistryConfig{.root_pub = B64UrlEncode(root.Public().Raw)};
  ProcessResult init = Run({"init"});
  if (init.code != 0) return Fail("korvel signer init: " + init.out + init.err);
  KORVEL_TRY(Start());
  PublicKeysResp keys;
  Status read = Control().Call(Context::Background(), "PublicKeys", PublicKeysReq{}, &keys);
  // Stopped before read is checked, so a failed call doesn't leave the first process serving.
  Stop();
  KORVEL_TRY(read);
  if (!keys.allocator) return Fail("PublicKeys answered no allocator key");
  std::string delegation = KORVEL_TRY(
      registry::SealDelegation(root, 1, protocol::Kid(protocol::kAlgEd25519, keys.allocator->pub),
                               B64UrlEncode(keys.allocator->pub), 0, not_after));
  config.allocator->delegations = {delegation};
  KORVEL_TRY(Start());
  return delegation;
}

// Needs a serving signer. The append sends the co-signed envelope, not the caller's statement, and
// an append failure returns the error without that envelope.
Result<SignerHarness::Appended> SignerHarness::CosignAndAppend(std::string_view statement) const {
  Context ctx = Context::Background();
  EnvelopeResp cosigned;
  KORVEL_TRY(Control().Call(ctx, "AllocatorCosign",
                            AllocatorCosignReq{.envelope = ToBytes(statement)}, &cosigned));
  Appended out{.statement = std::string(AsText(cosigned.envelope))};
  KORVEL_TRY(Control().Call(ctx, "AllocatorAppend",
                            AllocatorAppendReq{.envelope = cosigned.envelope}, &out.append));
  return out;
}

ProcessResult SignerHarness::Stop() {
  // This guard does more than save work: kill with pid -1 would signal every process the user may
  // signal, and pid 0 the whole process group.
  if (pid_ <= 0) return {};
  kill(pid_, SIGINT);
  ProcessResult r = Collect(pid_, 30, dir + "/serve.out", dir + "/serve.err");
  pid_ = -1;
  return r;
}

}  // namespace korvel::signer::testing
