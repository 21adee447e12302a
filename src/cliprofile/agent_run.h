// Running the computer's device agent as a child process: its program with
// the arguments given, standard error to /dev/null, standard input from
// /dev/null or a text, and its standard output read line by line until it
// ends, the time limit or the context's end. Nothing is kept between runs;
// safe from any thread (SIGPIPE is held on the calling thread only while a
// text is written).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace korvel::cliprofile {

inline const Error kErrNoAgent = NewError("no Korvel Agent with join-proof on this computer");

struct AgentRunOptions {
  // Written to the agent's standard input, which is then closed; without it
  // the agent reads /dev/null. An agent that stops reading gets no more.
  std::optional<std::string> input;
  // A line longer than 1 MiB is skipped whole (true), or it ends the
  // reading with the error "the agent's output: a line is longer than
  // 1 MiB" while the rest is drained (false).
  bool skip_long_lines = false;
};

// How the output ended: an error when it couldn't be read, and whether the
// limit or the context ended the run (the agent is then killed).
struct AgentRunEnd {
  std::optional<Error> error;
  bool timed_out = false;
};

// Where the device agent is installed: no installed agent here (""),
// except that a lab build takes the program named by KORVEL_LAB_AGENT.
std::string InstalledAgentExe();
inline constexpr const char* kLabAgentEnv = "KORVEL_LAB_AGENT";

// Runs the program exe (empty: InstalledAgentExe()) with args and hands
// `line` every line of its output, without its "\n" or "\r\n", in order;
// a last line without a line end too, unless the run timed out. The run
// ends by `limit` or ctx's deadline, whichever is first; the agent is
// waited for before the answer. A program that isn't an absolute path to a
// file, or can't be started, is kErrNoAgent; pipes that can't be made,
// "the agent's output: <reason>".
Result<AgentRunEnd> RunAgent(const Context& ctx, const std::string& exe,
                             const std::vector<std::string>& args, std::chrono::milliseconds limit,
                             const AgentRunOptions& opts,
                             const std::function<void(std::string_view)>& line);

}  // namespace korvel::cliprofile
