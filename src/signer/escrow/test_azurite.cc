#include "signer/escrow/test_azurite.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/encoding.h"
#include "net/client.h"
#include "net/test_util.h"
#include "signer/escrow/url_text.h"

extern char** environ;

namespace korvel::signer::testing {
namespace {

constexpr std::string_view kAccount = "devstoreaccount1";
// The emulator's published development account key.
constexpr std::string_view kAccountKey =
    "Eby8vdM02xNOcqFlqUwJPLlmEtlCDXJ1OUzFT50uSRZ6IFsuFq2UVErCz4I6tq/K1SZFPTOtr/KBHBeksoGMGw==";

int FreePort() { return net::testing::FreeTcpPort(); }

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// An account SAS as the service checks it from version 2020-12-06 on: the
// string to sign ends with the (empty) encryption scope and a newline.
std::string AccountSAS() {
  const std::string version = "2023-11-03", perms = "rwdlac", expiry = "2099-01-01T00:00:00Z";
  const std::string to_sign =
      std::string(kAccount) + "\n" + perms + "\nb\nsco\n\n" + expiry + "\n\n\n" + version + "\n\n";
  Bytes key = *StdB64Decode(kAccountKey);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(to_sign.data()), to_sign.size(), mac, &mac_len);
  const std::string sig = StdB64Encode(std::span<const uint8_t>(mac, mac_len));
  return "sv=" + version + "&ss=b&srt=sco&sp=" + perms + "&se=" + QueryEscape(expiry) +
         "&sig=" + QueryEscape(sig);
}

void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

std::unique_ptr<Azurite> Azurite::Start(std::string* why) {
  const std::string bin = std::string(KORVEL_AZURITE_DIR) + "/node_modules/.bin/azurite-blob";
  if (::access(bin.c_str(), X_OK) != 0) {
    *why = bin + " is missing: run scripts/setup";
    return nullptr;
  }
  std::unique_ptr<Azurite> az(new Azurite);
  char tmpl[] = "/tmp/korvel-azurite.XXXXXX";
  if (!::mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return nullptr;
  }
  az->dir_ = tmpl;
  const std::string log = az->dir_ + "/azurite.log";
  // A port free now may be taken before the emulator binds it: try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = FreePort();
    const std::string port_s = std::to_string(port), data = az->dir_ + "/data";
    std::vector<std::string> args{bin,       "--blobHost", "127.0.0.1", "--blobPort",
                                  port_s,    "--location", data,        "--disableTelemetry",
                                  "--silent"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, bin.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      *why = "cannot start " + bin;
      return nullptr;
    }
    // Node may take tens of seconds to start on a loaded machine; a taken
    // port ends the wait at once (the emulator exits).
    bool up = false, exited = false;
    for (int i = 0; i < 1800 && !up && !exited; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
      up = !exited && Accepts(port);
    }
    if (up) {
      az->pid_ = pid;
      az->account_url_ = "http://127.0.0.1:" + port_s + "/" + std::string(kAccount);
      az->sas_ = AccountSAS();
      return az;
    }
    if (!exited) Stop(pid);
  }
  *why = "azurite did not start; see " + log;
  return nullptr;
}

Azurite::~Azurite() {
  Stop(pid_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<std::string> Azurite::CreateContainer(const std::string& name) const {
  const std::string url = account_url_ + "/" + name;
  net::HttpClient client({.timeout = std::chrono::seconds(10)});
  net::ClientRequest req{.method = "PUT", .path = url + "?restype=container&" + sas_};
  req.headers.Set("x-ms-version", "2023-11-03");
  net::Response resp = KORVEL_TRY(client.Do(Context::Background(), req));
  if (resp.status != 201)
    return Fail("create container " + name + ": HTTP " + std::to_string(resp.status) + " " +
                resp.body);
  return url;
}

}  // namespace korvel::signer::testing
