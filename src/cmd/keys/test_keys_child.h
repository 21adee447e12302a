// Test-only: `korvel keys` run as a child process, offline inside a new
// network namespace, with shares typed at a pseudo-terminal; keys made in
// the test with their TEST ONLY sheets (so a test keeps each secret), and
// escrow objects wrapped to such a key.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json.h"
#include "ceremony/keys.h"
#include "ceremony/setid.h"
#include "ceremony/shamir.h"
#include "ceremony/sheet.h"
#include "signer/custody/escrow_object.h"
#include "signer/wrap/wrap.h"

namespace korvel::cmd::keys::child {
namespace fs = std::filesystem;

struct Child {
  int code = -1;
  std::string out, err;
};

inline std::string readAll(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  return s;
}

// Runs `korvel keys <args>` as a child: offline inside a new network
// namespace (only a down loopback) unless online; stdin a pseudo-terminal
// fed `typed` when given, else /dev/null.
inline Child runKeys(const std::vector<std::string>& args, bool offline,
                     const std::string* typed = nullptr, bool hangup = false) {
  std::vector<std::string> argv;
  if (offline) argv = {"unshare", "-n"};
  argv.push_back(KORVEL_BIN);
  argv.push_back("keys");
  argv.insert(argv.end(), args.begin(), args.end());
  int out[2], err[2];
  EXPECT_EQ(::pipe(out), 0);
  EXPECT_EQ(::pipe(err), 0);
  int master = -1, slave = -1;
  if (typed) {
    EXPECT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    if (master >= 0) ::close(master);
    int in = typed ? slave : ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execvp(cargv[0], cargv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (typed) {
    ::close(slave);
    EXPECT_EQ(::write(master, typed->data(), typed->size()), static_cast<ssize_t>(typed->size()));
  }
  int status = 0;
  bool reaped = false;
  // The terminal goes away once the typed text is read: a child that asks
  // for more fails instead of waiting. It is given a few seconds to read
  // what was typed (a hang-up drops unread input) or to end on its own.
  if (typed && hangup) {
    for (int i = 0; i < 30 && !reaped; ++i) {
      ::usleep(100000);
      reaped = ::waitpid(pid, &status, WNOHANG) == pid;
    }
    ::close(master);
    master = -1;
  }
  Child r;
  r.out = readAll(out[0]);
  r.err = readAll(err[0]);
  if (!reaped) ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  ::close(out[0]);
  ::close(err[0]);
  if (master >= 0) ::close(master);
  return r;
}

inline std::string errorAnswer(const std::string& text) {
  return "{\n  \"error\": " + json::Marshal(text) + ",\n  \"ok\": false\n}\n";
}

// Reads the three sheets back out of a test printer file.
struct Sheets {
  std::string set;
  std::vector<std::vector<std::string>> lines;  // per share, the 4 printed lines
};
inline Sheets parseSheets(const std::string& text) {
  Sheets s;
  size_t at = 0;
  while ((at = text.find("set id:       ", at)) != std::string::npos) {
    s.set = text.substr(at + 14, 9);
    std::vector<std::string> lines;
    for (int l = 1; l <= 4; ++l) {
      size_t p = text.find("line " + std::to_string(l) + ":  ", at) + 9;
      lines.push_back(text.substr(p, text.find('\n', p) - p));
    }
    s.lines.push_back(lines);
    at += 14;
  }
  return s;
}

// An offline key made here rather than by `keys new`: the test keeps its
// secret (to sign what the command would refuse to) and its sheets' lines.
struct TestKey {
  Bytes secret, pub;
  std::string set, kid, pub_file;
  std::vector<std::vector<std::string>> lines;  // per share number - 1
  // What a custodian types for the given share numbers.
  std::string typed(std::initializer_list<int> numbers) const {
    std::string t;
    for (int x : numbers) {
      t += set + "\n" + std::to_string(x) + "\n";
      for (const std::string& l : lines[x - 1]) t += l + "\n";
    }
    return t;
  }
};

inline TestKey makeKey(std::string_view name, const fs::path& dir) {
  const ceremony::KeyKind kind = ceremony::ParseKeyKind(name).value();
  TestKey k;
  k.secret.resize(ceremony::kSecretSize);
  EXPECT_TRUE(ceremony::NewSecret(kind, k.secret));
  k.pub = *ceremony::PublicFromSecret(kind, k.secret);
  k.set = ceremony::SetID(kind, k.pub);
  k.kid = ceremony::KeyID(kind, k.pub);
  auto shares = ceremony::Split(k.secret, 3, 2);
  EXPECT_TRUE(shares);
  std::string text;
  for (const ceremony::Share& s : *shares) {
    ceremony::Sheet sheet{kind, k.set, k.kid, s.X, s.Y, 3, 2, "2026-05-06", true};
    auto r = ceremony::Render(sheet);
    EXPECT_TRUE(r);
    text.append(reinterpret_cast<const char*>(r->data()), r->size());
  }
  k.lines = parseSheets(text).lines;
  EXPECT_EQ(k.lines.size(), 3u);
  fs::create_directories(dir);
  k.pub_file = (dir / (std::string(name) + ".pub")).string();
  EXPECT_TRUE(WriteFileDurable(k.pub_file, ceremony::EncodePub(kind, k.pub)));
  return k;
}

inline boost::json::object answerOf(const Child& r) {
  auto v = json::Parse(r.out);
  EXPECT_TRUE(v && v->is_object()) << r.out << r.err;
  return v && v->is_object() ? v->as_object() : boost::json::object{};
}

inline std::string escrowObject(const TestKey& recovery, const std::string& ref, Bytes* seed_out) {
  Bytes seed(32);
  EXPECT_TRUE(ceremony::SystemRandom(seed));
  signer::EscrowObject o;
  o.ref = ref;
  o.class_ = "controller";
  o.org = NamedOrg("acme");
  o.public_ = *ceremony::PublicFromSecret(ceremony::KeyKind::kRoot, seed);
  o.wrapped = *signer::WrapTo(recovery.pub, "korvel/1/escrow\n" + ref, seed);
  o.recovery_kid = recovery.kid;
  *seed_out = seed;
  return json::Marshal(o) + "\n";
}

}  // namespace korvel::cmd::keys::child
