/*
 * Makes each command's flag set and, while a probe runs, files it by name so a command's flags can
 * be read without parsing help text. probe switches the capture on, sends its words through the
 * process entry and then takes the map that newFlagSet filled from inside those runs.
 */
#include "cli/flagset.h"

#include <cstdlib>
#include <string_view>

#include "base/mutex.h"

namespace korvel::cli {
namespace flagset {

// probeMu keeps probing runs apart; captureMu guards the switch and the map
// and is never held while a probe runs (the probed command takes it).
Mutex probeMu;
Mutex captureMu;
bool capturing GUARDED_BY(captureMu) = false;
FlagSets captured GUARDED_BY(captureMu);

Mutex entryMu;
EntryFn entry GUARDED_BY(entryMu);

}  // namespace flagset

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::shared_ptr<FlagSet> newFlagSet(const std::string& name, std::FILE* err) {
  auto fs = std::make_shared<FlagSet>(name);
  fs->SetOutput([err](std::string_view text) { std::fwrite(text.data(), 1, text.size(), err); });
  MutexLock lock(flagset::captureMu);
  // A later set of the same name replaces the earlier one; shared ownership keeps the set alive
  // after its command returns.
  if (flagset::capturing) flagset::captured[name] = fs;
  return fs;
}

void SetProcessEntry(EntryFn fn) {
  MutexLock lock(flagset::entryMu);
  flagset::entry = std::move(fn);
}

FlagSets probe(const std::vector<Words>& probes) {
  MutexLock probing(flagset::probeMu);
  EntryFn run;
  {
    MutexLock lock(flagset::entryMu);
    // Copied out so entryMu isn't held while commands run.
    run = flagset::entry;
  }
  {
    MutexLock lock(flagset::captureMu);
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
  MutexLock lock(flagset::captureMu);
  FlagSets out = std::move(flagset::captured);
  flagset::captured.clear();
  // Switched off under the same lock that takes the map, so no later set slips in.
  flagset::capturing = false;
  return out;
}

}  // namespace korvel::cli
