/*
 * Turns the command line into a call of one launcher and returns that launcher's exit code. Run
 * first fills in process-wide state (client version, help entry, build), then tests the words in a
 * fixed order: help for local commands, keys, version, edge lines meant for the client, the three
 * roles, and last the client itself. RunEdge makes a second choice by mode: it cuts the mode flag
 * out for host, node and instance, and parses the flags of splash here. Text goes to the two
 * streams passed in, so a caller can capture a run.
 */
#include "cmd/dispatch.h"

#include <fmt/format.h>

#include <cstdlib>

#include "cli/cli.h"
#include "cli/clicurrency.h"
#include "cli/command_help.h"
#include "cli/describe.h"
#include "cli/pinprompt.h"
#include "cmd/db/db.h"
#include "cmd/keys/keys.h"
#include "cmd/signer/signer.h"
#include "control/serve.h"
#include "edge/ignition/ignition.h"
#include "edge/launch.h"

namespace korvel::cmd {
namespace {

// The usage line, then where the commands are described: the list for
// scripts and AIs, the reference for people.
constexpr std::string_view kUsage =
    "usage: korvel control|signer|edge [flags] | korvel <noun> <verb> [flags]\n"
    "  every command: korvel help --json; the readable reference: korvel docs --format md; one "
    "command: korvel <noun> <verb> --help\n";

// Writes by length, because a string_view need not end in a NUL byte.
void Print(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }

// Flag messages and usage go to the launcher's standard error.
void WriteTo(FlagSet& fs, std::FILE* err) {
  // The lambda keeps the raw stream pointer, so err must stay open for as long as the flag set may
  // report.
  fs.SetOutput([err](std::string_view text) { Print(err, text); });
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  // getenv returns null for an unset name, and building a std::string from null is undefined.
  // Unset and empty therefore look the same to RunEdge, which tests for empty.
  return v ? v : "";
}

int RunEdgeHost(const Words& w, std::FILE* out, std::FILE* err) {
  return edge::RunEdgeHost(w, out, err, edge::BuiltRuntime());
}
int RunEdgeNode(const Words& w, std::FILE* out, std::FILE* err) {
  return edge::RunEdgeNode(w, out, err, edge::BuiltRuntime());
}
int RunEdgeInstance(const Words& w, std::FILE* out, std::FILE* err) {
  return edge::RunEdgeInstance(w, out, err, edge::BuiltRuntime());
}

int IgnitionCheck(const std::string& path, std::FILE* out, std::FILE* err) {
  return edge::ignition::RunCheck(path, out, err);
}

}  // namespace

ClientVersion CurrentClientVersion() { return protocol::ProcessClientVersion(); }

int Run(const Words& words, std::FILE* out, std::FILE* err) {
  protocol::SetProcessClientVersion(ClientVersion{"korvel-cli", std::string(kVersion)});
  // The client's help probes run whole command lines through this entry.
  cli::SetProcessEntry(Run);
  cli::SetBuild(std::string(kVersion), KORVEL_COMMIT);
  cli::installHooks();
  if (words.empty()) {
    Print(err, kUsage);
    return 1;
  }
  // A local command's --help answers its record before any command runs.
  if (std::optional<int> help = cli::localCommandHelp(words, out)) return *help;
  // words[0] exists from here on, since the empty line has already returned.
  const std::string& first = words[0];
  Words rest(words.begin() + 1, words.end());
  if (first == "keys") return keys::RunKeys(rest, out, err);
  if (first == "version" || first == "--version") return RunVersion(rest, out, err);
  // Exactly three words: with a fourth, as in `edge ignition-check a b`, the line falls to the
  // next test and goes to the client.
  if (words.size() == 3 && first == "edge" && words[1] == "ignition-check")
    return IgnitionCheck(words[2], out, err);
  // Splits the edge noun between client and role: `edge list` goes to the client, while `edge
  // --mode host` and `edge run --mode host` go on to RunEdge. This must stand before the plain
  // edge test below, which would take them all.
  if (first == "edge" && words.size() >= 2) {
    const std::string& second = words[1];
    // An empty word is treated like a client word: it cannot be a flag or "run".
    if (second != "run" && (second.empty() || second[0] != '-')) return RunCli(words, out, err);
  }
  if (first == "control") return control::RunControl(rest, out, err);
  if (first == "signer") return RunSigner(rest, out, err);
  if (first == "edge") return RunEdge(rest, out, err);
  return RunCli(words, out, err);
}

int RunEdge(const Words& words, std::FILE* out, std::FILE* err) {
  // The mode is looked for ahead of the flag set because host, node and instance take flags that
  // the set below does not define, such as --params. A last word `--mode` with no value is passed
  // over and left for the flag set to judge.
  for (size_t i = 0; i < words.size(); ++i) {
    std::string value;
    size_t drop = 0;
    if (words[i].starts_with("--mode=")) {
      value = words[i].substr(7);
      drop = 1;
    } else if (words[i] == "--mode" && i + 1 < words.size()) {
      value = words[i + 1];
      drop = 2;
    } else {
      continue;
    }
    // Drops the mode flag and keeps the order of the rest: {"run", "--mode", "host", "--x"} has i
    // = 1 and drop = 2, which leaves {"run", "--x"}.
    Words shortened;
    for (size_t j = 0; j < words.size(); ++j)
      if (j < i || j >= i + drop) shortened.push_back(words[j]);
    if (value == "host") return RunEdgeHost(shortened, out, err);
    if (value == "node") return RunEdgeNode(shortened, out, err);
    if (value == "instance") return RunEdgeInstance(shortened, out, err);
    // Any other value, splash included, ends the scan with words unchanged, so the flag set reads
    // --mode itself.
    break;
  }

  // The environment gives the defaults, so a flag on the line overrides its variable.
  std::string mode,
      control_url = Env("KORVEL_CONTROL_URL"), org = Env("KORVEL_EDGE_ORG"),
      anchor = Env("KORVEL_EDGE_ANCHOR"), controller_id = Env("KORVEL_EDGE_CONTROLLER_ID"),
      code_file = "/etc/korvel/infra-code", name = "splash", state_dir = "/var/lib/korvel",
      listen = "[::]:443", health_listen, suffix = Env("KORVEL_EDGE_SUFFIX");
  Duration interval = std::chrono::minutes(5);
  FlagSet fs("korvel edge");
  WriteTo(fs, err);
  fs.String("mode", &mode, "splash | host | instance | node");
  fs.String("control-url", &control_url, "Korvel's control instance");
  fs.String("org", &org, "Korvel's own org id");
  fs.String("anchor", &anchor, "the org's anchor kid (the pin)");
  fs.String("controller-id", &controller_id, "the controller id (aud)");
  fs.String("enrol-code-file", &code_file, "the single-use infra code (deleted after enrolment)");
  fs.String("name", &name, "the hostname reported at enrolment");
  fs.String("state-dir", &state_dir, "identity, keys and doc state");
  fs.String("listen", &listen, "the TLS listener");
  fs.String("health-listen", &health_listen, "a private health listener, e.g. 127.0.0.1:9443");
  fs.Duration("interval", &interval, "check-in interval");
  fs.String("suffix", &suffix, "the org-zone domain the splash certificates name");
  if (!fs.Parse(words)) return 1;
  if (mode == "splash") {
    // Tested after parsing, so a value from the environment satisfies the requirement as well as a
    // flag does.
    if (control_url.empty() || org.empty() || anchor.empty() || controller_id.empty()) {
      Print(err, "korvel edge: --control-url, --org, --anchor and --controller-id are required\n");
      return 1;
    }
    return edge::RunSplash({.ControlURL = control_url,
                            .Org = org,
                            .AnchorKid = anchor,
                            .ControllerID = controller_id,
                            .CodeFile = code_file,
                            .Name = name,
                            .StateDir = state_dir,
                            .Listen = listen,
                            .HealthListen = health_listen,
                            .Suffix = suffix,
                            .Interval = interval},
                           out, err);
  }
  // No mode, or one not served here, exits 2; bad or missing flags exit 1.
  Print(err, "korvel edge: --mode splash, host, instance or node\n");
  return 2;
}

int RunCli(const Words& words, std::FILE* out, std::FILE* err) {
  // db is taken out ahead of the client's own dispatcher, and its handler gets the words without
  // the noun.
  if (!words.empty() && words[0] == "db")
    return db::RunDb(Words(words.begin() + 1, words.end()), out, err);
  return cli::runCLI(words, out, err);
}

int RunVersion(const Words& words, std::FILE* out, std::FILE* err) {
  return cli::runVersion(words, out, err);
}

}  // namespace korvel::cmd
