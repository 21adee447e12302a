// The command table: every verb of control's table and every local command
// described in one list, for people and AI assistants, and `korvel help`.
// A local command's flags are learnt by probing it with "-h" (flagset.h).
#pragma once

#include <array>
#include <boost/describe.hpp>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "adminapi/verbs.h"
#include "base/flags.h"
#include "base/json.h"
#include "cli/answer.h"
#include "cli/flagset.h"

namespace korvel::cli {

// One described flag; secret: the person's own value, never filled by an AI.
struct arg {
  std::string name;
  std::string type;
  bool required = false;
  std::string help;
  bool secret = false;
  static constexpr std::array<std::string_view, 2> kJsonOmitEmpty{"required", "secret"};
};
BOOST_DESCRIBE_STRUCT(arg, (), (name, type, required, help, secret))

// One described command.
struct command {
  std::string noun;
  std::string verb;
  std::string help;
  bool write = false;
  bool dry_run = false;
  std::string role;
  bool bootstrap = false;
  std::string step_up_exempt;
  bool batch = false;
  std::vector<arg> args;
  std::string steps_up;
  bool table = false;
  bool offline = false;
  std::string usage;
  std::string person_acts;
  static constexpr std::array<std::string_view, 5> kJsonOmitEmpty{
      "bootstrap", "step_up_exempt", "batch", "offline", "person_acts"};
};
BOOST_DESCRIBE_STRUCT(command, (),
                      (noun, verb, help, write, dry_run, role, bootstrap, step_up_exempt, batch,
                       args, steps_up, table, offline, usage, person_acts))

struct helpDoc {
  std::string schema;
  std::string version;
  std::string commit;
  std::string envelope;
  std::vector<exitInfo> exit_codes;
  std::string person_acts;
  std::vector<std::string> not_described;
  std::vector<arg> common_flags;
  std::vector<command> commands;
};
BOOST_DESCRIBE_STRUCT(helpDoc, (),
                      (schema, version, commit, envelope, exit_codes, person_acts, not_described,
                       common_flags, commands))

struct localCommand {
  std::string Noun, Verb, Help, Role, StepsUp, Usage, PersonActs;
  bool Write = false, DryRun = false, Offline = false;
  Words Probe;  // empty: not probed
  std::string FlagSet;
  std::vector<std::string> Flags;
  std::vector<std::string> Required;
};
const std::vector<localCommand>& localCommands();

// The version text and the build's commit, set by the process entry.
void SetBuild(std::string version, std::string commit);
std::string buildVersion();
std::string buildCommit();

// The client's copy of control's verb table (no extra verbs).
const std::vector<adminapi::Verb>& verbTable();
const adminapi::Verb* lookupVerb(std::string_view noun, std::string_view verb);

bool testOnly(std::string_view help);
bool secretFlag(std::string_view help);
// "never", "always" or "some", as control asks for a step-up.
std::string stepsUp(const adminapi::Verb& v);

// A list with the problems met, one per line ("" none).
template <typename T>
struct Described {
  T list;
  std::string err;
};

command describeVerb(const adminapi::Verb& v);
Described<std::vector<arg>> flagArgs(const FlagSet& fs, const std::vector<std::string>& names);
Described<command> describeLocal(const FlagSets& captured, const localCommand& row);
FlagSets localArgs();
Described<std::vector<arg>> commonFlags();
Described<std::vector<command>> commands(std::string_view noun = {});
std::vector<std::string> notDescribed();

int printHelp(const Words& args, std::FILE* out, std::FILE* err);

}  // namespace korvel::cli

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::cli::command);
KORVEL_JSON_EXTERN(Marshal, korvel::cli::helpDoc);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::cli::command>);
KORVEL_JSON_EXTERN(Marshal, std::vector<korvel::cli::arg>);
