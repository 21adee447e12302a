#include "cli/flagset.h"

#include <cstdlib>
#include <string_view>

namespace korvel::cli {
namespace flagset {

// probeMu keeps probing runs apart; captureMu guards the switch and the map
// and is never held while a probe runs (the probed command takes it).
std::mutex probeMu;
std::mutex captureMu;
bool capturing = false;  // guarded by captureMu
FlagSets captured;       // guarded by captureMu

std::mutex entryMu;
EntryFn entry;  // guarded by entryMu

}  // namespace flagset

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<FlagSet> newFlagSet(const std::string& name, std::FILE* err) {
  auto fs = std::make_shared<FlagSet>(name);
  fs->SetOutput([err](std::string_view text) { std::fwrite(text.data(), 1, text.size(), err); });
  std::lock_guard lock(flagset::captureMu);
  if (flagset::capturing) flagset::captured[name] = fs;
  return fs;
}

void SetProcessEntry(EntryFn fn) {
  std::lock_guard lock(flagset::entryMu);
  flagset::entry = std::move(fn);
}

FlagSets probe(const std::vector<Words>& probes) {
  std::lock_guard probing(flagset::probeMu);
  EntryFn run;
  {
    std::lock_guard lock(flagset::entryMu);
    run = flagset::entry;
  }
  {
    std::lock_guard lock(flagset::captureMu);
    flagset::capturing = true;
    flagset::captured.clear();
  }
  if (run) {
    std::FILE* null = std::fopen("/dev/null", "w");
    for (const Words& words : probes) {
      Words w = words;
      w.push_back("-h");
      (void)run(w, null ? null : stderr, null ? null : stderr);
    }
    if (null) std::fclose(null);
  }
  std::lock_guard lock(flagset::captureMu);
  FlagSets out = std::move(flagset::captured);
  flagset::captured.clear();
  flagset::capturing = false;
  return out;
}

}  // namespace korvel::cli
