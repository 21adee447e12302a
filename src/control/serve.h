// The control role: `korvel control -config control.json`. RunControl reads
// the configuration file and runs ServeControl under a context that the
// interrupt signal cancels. ServeControl builds every long-lived object of
// the role in a fixed order (database handle, signer client, Core, device
// API server, alarm sink, admin API server), opens the listeners only when
// all of them are built, prints one start line and waits for the interrupt
// or the first fatal error. Every line the role writes goes to the log
// writer, prefixed "korvel control:".
//
// A section or switch whose component is not in this build is checked as far
// as the role's own checks go and then ends start-up with "<section>:
// <component> isn't part of this build".
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/config.h"

namespace korvel::control {

// The launcher: the flag -config, then the file. Exit codes: 0 after the
// interrupt, 2 when start-up failed for want of a fresh pre-release backup
// (store::kErrBackupRequired), 1 for every other failure.
int RunControl(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);

// Builds and runs the role; Ok when ctx ends, else the first start-up
// error or the first fatal error after start-up.
Status ServeControl(const Context& ctx, std::FILE* log, Config cfg);

// The build text the device API publishes: the version and, in
// parentheses, the source revision.
std::string LongBuild();

}  // namespace korvel::control
