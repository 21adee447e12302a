// `korvel keys <verb>`: the offline key ceremony. Every verb prints one
// JSON object on standard output and sends prompts and warnings to standard
// error; every secret of the run sits in the command's Wiper and is zeroed
// however it ends. The replaceable operations below let tests stand in for
// the terminal and the operating system's disk tests.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "ceremony/keys.h"

namespace korvel::cmd::keys {

int RunKeys(const std::vector<std::string>& words, std::FILE* out, std::FILE* err);

// The console opener: a terminal on standard input, prompts on err.
using ConsoleOpener = std::function<Result<std::unique_ptr<ceremony::Console>>(std::FILE* err)>;
ConsoleOpener& openConsole();
// Runs after the Wiper has zeroed every buffer; does nothing by default.
std::function<void(const ceremony::Wiper&)>& postWipe();
// Whether two resolved paths are on one volume (here: the same st_dev).
std::function<Result<bool>(const std::string&, const std::string&)>& sameVolumeOS();
// Ok when the resolved path is on the computer's own fixed disk.
std::function<Status(const std::string&)>& fixedDriveOS();
// Writes the bytes to the open file and syncs it.
std::function<Status(int fd, std::span<const uint8_t>)>& writeSync();

// The terminal console of fd (prompts on out); reads byte by byte so
// nothing after a line is consumed.
std::unique_ptr<ceremony::Console> TTYConsole(int fd, std::FILE* out);

// "%s is a link or junction: give the real directory" and the other
// refusals of a path that holds a link or can't be checked.
Status noLinkInPath(const std::string& path);

}  // namespace korvel::cmd::keys
