/*
 * Runs a private PowerDNS server as a child process for tests and queries it with dig. Start makes
 * a temporary folder, fills a fresh sqlite or PostgreSQL database with the schema, writes
 * pdns.conf, spawns the server and polls its HTTP API until it answers. The helpers feed that path
 * by running command-line tools, picking ports and taking the PostgreSQL URL apart. Start records
 * in the object what it creates as it goes, so the destructor cleans up after a failed start too.
 */
#include "dnsauth/testing/pdns.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/random.h"
#include "base/testing/await_server.h"
#include "base/testing/shell.h"
#include "net/client.h"

extern char** environ;

namespace korvel::dnsauth::testing {

namespace {

// A port the kernel hands out as free, for TCP and UDP both.
int freePort() {
  // sin_port stays 0, so the kernel picks the TCP port and getsockname reads it back. Both sockets
  // are closed before the return, so nothing reserves the number. After 20 failed tries the answer
  // is 0, which Start turns into an error.
  for (int tries = 0; tries < 20; ++tries) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(s);
    if (port == 0) continue;
    // TCP and UDP ports are separate spaces and the DNS server uses one number in both, so the
    // number is tried for UDP too.
    int u = ::socket(AF_INET, SOCK_DGRAM, 0);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = ::bind(u, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(u);
    if (ok) return port;
  }
  return 0;
}

Result<std::string> run(const std::vector<std::string>& args) {
  std::string cmd;
  for (const std::string& a : args) cmd += korvel::testing::ShellQuote(a) + " ";
  cmd += "2>&1";
  korvel::testing::ShellRun r = korvel::testing::Shell(cmd);
  if (r.rc != 0) return Fail(fmt::format("{}: exit {}: {}", cmd, r.rc, r.out));
  return r.out;
}

// The value of key=... in a URL's query, or of the user before "@".
std::string urlPart(std::string_view url, std::string_view key) {
  if (key == "user") {
    size_t scheme = url.find("://");
    size_t at = url.find('@');
    if (scheme == std::string_view::npos || at == std::string_view::npos) return "";
    return std::string(url.substr(scheme + 3, at - scheme - 3));
  }
  size_t q = url.find('?');
  // q stands on the "?" or on a "&", so a key matches only at the start of a parameter. For
  // "?host=/run/pg&port=5433" and the key port, the first round sees host=, the second starts at
  // port= and gives 5433. Values are not percent-decoded.
  while (q != std::string_view::npos) {
    std::string_view rest = url.substr(q + 1);
    if (rest.starts_with(std::string(key) + "=")) {
      rest.remove_prefix(key.size() + 1);
      return std::string(rest.substr(0, rest.find('&')));
    }
    q = url.find('&', q + 1);
  }
  return "";
}

// The URL with another database.
std::string withDB(std::string_view url, std::string_view dbname) {
  // The slash is looked for after the "@" to pass over those of the scheme. With x as the
  // database, "@/db?port=5433" becomes "@/x?port=5433"; the URL must have both the "@" and that
  // slash.
  size_t at = url.find('@');
  size_t slash = url.find('/', at);
  size_t q = url.find('?', slash);
  return fmt::format("{}/{}{}", url.substr(0, slash), dbname,
                     q == std::string_view::npos ? "" : url.substr(q));
}

}  // namespace

Result<std::unique_ptr<PowerDNSServer>> PowerDNSServer::Start(std::string_view pg_url) {
  const char* bin = "/usr/sbin/pdns_server";
  if (::access(bin, X_OK) != 0) return Fail("pdns_server isn't installed (run scripts/setup)");
  auto s = std::unique_ptr<PowerDNSServer>(new PowerDNSServer());
  char tmpl[] = "/tmp/korvel-pdns.XXXXXX";
  if (!::mkdtemp(tmpl)) return Fail("mkdtemp for PowerDNS");
  s->dir_ = tmpl;
  const std::string db = s->dir_ + "/pdns.sqlite3";
  std::string backend;
  if (pg_url.empty()) {
    // run quotes each argument, so the "<" needs a shell of its own to act as a redirection.
    KORVEL_TRY(
        run({"sh", "-c",
             fmt::format("sqlite3 '{}' < /usr/share/pdns-backend-sqlite3/schema/schema.sqlite3.sql",
                         db)}));
    backend = fmt::format("launch=gsqlite3\ngsqlite3-database={}\ngsqlite3-dnssec=yes\n", db);
  } else {
    s->pg_url_ = std::string(pg_url);
    // Set before the CREATE, so the destructor's DROP also covers a failure further on; its IF
    // EXISTS allows for a database that was never made.
    s->pg_db_ = "korvel_pdns_" + HexEncode(RandomBytes(4));
    KORVEL_TRY(run({"psql", "-q", s->pg_url_, "-c", "CREATE DATABASE " + s->pg_db_}));
    KORVEL_TRY(run({"psql", "-q", withDB(pg_url, s->pg_db_), "-f",
                    "/usr/share/pdns-backend-pgsql/schema/schema.pgsql.sql"}));
    backend = fmt::format(
        "launch=gpgsql\ngpgsql-host={}\ngpgsql-port={}\ngpgsql-user={}\ngpgsql-dbname={}\n"
        "gpgsql-dnssec=yes\n",
        urlPart(pg_url, "host"), urlPart(pg_url, "port"), urlPart(pg_url, "user"), s->pg_db_);
  }
  s->dns_addr = "127.0.0.1";
  s->api_key = B64UrlEncode(RandomBytes(18));
  const std::string config_dir = "--config-dir=" + s->dir_;
  const std::string log = s->dir_ + "/pdns.log";
  const auto logText = [&] {
    std::ifstream in(log);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  // A port found free can be taken before pdns_server binds it (another
  // test's connection takes it as its source port): pdns_server then exits,
  // or runs on with its API dead; started again on other ports.
  constexpr std::string_view kTaken = "Address already in use";
  for (int attempt = 1;; ++attempt) {
    const int api_port = freePort();
    s->dns_port = freePort();
    if (api_port == 0 || s->dns_port == 0) return Fail("no free port for PowerDNS");
    // Two calls can return the same number, as freePort holds nothing; the API and DNS over TCP
    // can't both bind it on one address.
    if (api_port == s->dns_port) continue;
    s->api_url = fmt::format("http://127.0.0.1:{}", api_port);
    {
      // The block closes the file, and so flushes it, before pdns_server is started and reads it.
      std::ofstream conf(s->dir_ + "/pdns.conf");
      conf << backend << "local-address=127.0.0.1:" << s->dns_port << "\n"
           << "socket-dir=" << s->dir_ << "\n"
           << "daemon=no\nguardian=no\n"
           << "webserver=yes\nwebserver-address=127.0.0.1\n"
           << "webserver-port=" << api_port << "\n"
           << "webserver-allow-from=127.0.0.1/32\n"
           << "api=yes\napi-key=" << s->api_key << "\n"
           << "security-poll-suffix=\n"
           << "loglevel=3\n";
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC empties the log for each attempt; otherwise the kTaken text of an earlier attempt
    // would get the next server killed too.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv{const_cast<char*>(bin), const_cast<char*>(config_dir.c_str()), nullptr};
    int rc = ::posix_spawn(&s->pid_, bin, &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return Fail(fmt::format("spawn pdns_server: {}", rc));

    net::HttpClient http(net::ClientOptions{.timeout = std::chrono::seconds(2), .no_proxy = true});
    net::ClientRequest ping{.path = s->api_url + "/api/v1/servers/localhost"};
    ping.headers.Set("X-API-Key", s->api_key);
    const korvel::testing::ServerStart started = korvel::testing::AwaitServer(s->pid_, [&] {
      auto r = http.Do(Context::Background(), ping);
      if (r && r->status == 200) return true;
      // Its API's port was taken: it won't answer, so end it.
      if (logText().find(kTaken) != std::string::npos) ::kill(s->pid_, SIGKILL);
      return false;
    });
    if (started == korvel::testing::ServerStart::kAnswered) return s;
    if (started == korvel::testing::ServerStart::kExited) {
      // The process is gone, so the destructor must neither signal nor wait for its number.
      s->pid_ = -1;
      const std::string text = logText();
      if (attempt < 3 && text.find(kTaken) != std::string::npos) continue;
      return Fail("pdns_server exited: " + text);
    }
    return Fail(fmt::format("pdns_server's API didn't answer within {} s",
                            korvel::testing::kServerStartLimit.count()));
  }
}

PowerDNSServer::~PowerDNSServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  // Sent over the original URL, since PostgreSQL refuses to drop the database a session is
  // connected to; FORCE ends sessions still open on it.
  if (!pg_db_.empty())
    (void)run({"psql", "-q", pg_url_, "-c", "DROP DATABASE IF EXISTS " + pg_db_ + " WITH (FORCE)"});
  if (!dir_.empty()) {
    // With an error code, remove_all doesn't throw for a file it can't delete, which in a
    // destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

Result<std::string> PowerDNSServer::Dig(std::string_view name, std::string_view type) const {
  std::string out =
      KORVEL_TRY(run({"dig", "+short", "+norecurse", "+time=2", "+tries=1", "@" + dns_addr, "-p",
                      std::to_string(dns_port), std::string(name), std::string(type)}));
  // Each line keeps its newline, so the joined text can be compared directly: "b\na\n" comes back
  // as "a\nb\n", and no answer as "".
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at + 1));
  std::sort(lines.begin(), lines.end());
  std::string joined;
  for (const std::string& l : lines) joined += l;
  return joined;
}

}  // namespace korvel::dnsauth::testing
