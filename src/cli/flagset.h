// The flag sets of the client's commands and the capture that lets the help
// machinery learn a local command's flags by running it with "-h": while a
// probing run captures, every set made through newFlagSet is kept by name.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/flags.h"

namespace korvel::cli {

using Words = std::vector<std::string>;

// A new flag set that reports parse errors to its caller, its messages on
// err; kept by name while a probing run captures.
std::shared_ptr<FlagSet> newFlagSet(const std::string& name, std::FILE* err);

using FlagSets = std::map<std::string, std::shared_ptr<FlagSet>, std::less<>>;

// The process entry the probes run (the whole korvel command line); set by
// the entry itself, since this library sits below it.
using EntryFn = std::function<int(const Words&, std::FILE*, std::FILE*)>;
void SetProcessEntry(EntryFn fn);

// One probing run: under the probe lock, capture on, each probe's words run
// through the process entry with "-h" appended (outputs discarded), capture
// off. Without a process entry nothing runs and the map is empty.
FlagSets probe(const std::vector<Words>& probes);

// The environment variable's value, or "".
std::string env(const char* name);

}  // namespace korvel::cli
