#include "render/nft/testing/nft_ns.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace korvel::render::nft::testing {
namespace {

namespace fs = std::filesystem;

NsRun Shell(const std::string& cmd) {
  NsRun r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  const int st = ::pclose(p);
  r.rc = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The first way of entering a new network namespace that works here: as
// root directly, else inside a user namespace of our own.
const std::optional<std::string>& Unshare() {
  static const std::optional<std::string> kWay = []() -> std::optional<std::string> {
    for (const char* way : {"unshare --net", "unshare --user --map-root-user --net"})
      if (Shell(std::string(way) + " nft list ruleset").rc == 0) return std::string(way);
    return std::nullopt;
  }();
  return kWay;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::optional<std::string> NftUnavailable() {
  if (Shell("command -v nft").rc != 0) return "nft isn't installed (package nftables)";
  if (!Unshare()) return "no network namespace can be made here (unshare --net)";
  return std::nullopt;
}

NsRun InNamespace(std::string_view script, const std::map<std::string, std::string>& files) {
  static int seq = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("korvel-nft-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
  fs::create_directories(dir);
  for (const auto& [name, content] : files) std::ofstream(dir / name, std::ios::binary) << content;
  NsRun r;
  if (Unshare())
    r = Shell("cd " + ShellQuote(dir.string()) + " && " + *Unshare() + " sh -ec " +
              ShellQuote(script));
  else
    r.out = "no network namespace";
  fs::remove_all(dir);
  return r;
}

NsRun NftCheck(std::string_view doc) {
  return InNamespace("nft -c -f doc.nft", {{"doc.nft", std::string(doc)}});
}

}  // namespace korvel::render::nft::testing
