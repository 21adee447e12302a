/*
 * Runs a shell script over a folder of temporary files inside a new network namespace and returns
 * its exit code and output, with nft's check mode as one use of it.
 */
#include "render/nft/testing/nft_ns.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <utility>

#include "base/testing/netns.h"
#include "base/testing/shell.h"

namespace korvel::render::nft::testing {
namespace {

namespace fs = std::filesystem;

NsRun Shell(const std::string& cmd) {
  korvel::testing::ShellRun r = korvel::testing::Shell(cmd + " 2>&1");
  return {.rc = r.rc, .out = std::move(r.out)};
}

}  // namespace

std::optional<std::string> NftUnavailable() {
  if (Shell("command -v nft").rc != 0) return "nft isn't installed (package nftables)";
  return korvel::testing::NetnsUnavailable("nft list ruleset");
}

NsRun InNamespace(std::string_view script, const std::map<std::string, std::string>& files) {
  // The process id and this counter together keep the folders of parallel processes and repeated
  // calls apart.
  static int seq = 0;
  const fs::path dir = fs::temp_directory_path() /
                       ("korvel-nft-" + std::to_string(::getpid()) + "-" + std::to_string(++seq));
  fs::create_directories(dir);
  // Each stream is a temporary, closed at the end of its statement, so the files are complete
  // before the script starts.
  for (const auto& [name, content] : files) std::ofstream(dir / name, std::ios::binary) << content;
  NsRun r;
  if (const std::optional<std::string>& unshare = korvel::testing::UnshareNet())
    r = Shell("cd " + korvel::testing::ShellQuote(dir.string()) + " && " + *unshare + " sh -ec " +
              korvel::testing::ShellQuote(script));
  else
    r.out = "no network namespace";
  fs::remove_all(dir);
  return r;
}

NsRun NftCheck(std::string_view doc) {
  return InNamespace("nft -c -f doc.nft", {{"doc.nft", std::string(doc)}});
}

}  // namespace korvel::render::nft::testing
