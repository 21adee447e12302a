// Process entry: the one dispatcher that hands the command-line words to the
// key ceremony, the version command, a server role or the command-line client.
// Every launcher returns the process exit code. Called from main and, by the
// client's help machinery, with discarded output.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/flags.h"
#include "base/version.h"
#include "protocol/client_version.h"

namespace korvel::cmd {

inline constexpr std::string_view kVersion = kRelease;

// The identity every admin request carries as its `client` member.
using protocol::ClientVersion;
// The process-wide value (protocol/client_version.h), set by Run before
// anything else.
ClientVersion CurrentClientVersion();

using Words = std::vector<std::string>;

int Run(const Words& words, std::FILE* out, std::FILE* err);
int RunEdge(const Words& words, std::FILE* out, std::FILE* err);
int RunCli(const Words& words, std::FILE* out, std::FILE* err);
int RunVersion(const Words& words, std::FILE* out, std::FILE* err);

// Flags before, between or after positional words (base/flags.h).
using korvel::ParseInterspersed;

}  // namespace korvel::cmd
