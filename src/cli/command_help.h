// The help answers of single commands, all taken from the one command list
// (describe.h), so that `--help` on any command and `korvel help <noun>
// [<verb>]` print what `korvel help` prints for it: one command record, or
// the records of one noun, on standard output with exit code 0.
//
// "-h" stays the flag parser's own answer: the help describer probes every
// local command with it and relies on the command stopping there.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/describe.h"

namespace korvel::cli {

// A line that names a local command (its noun and verb words), or a verb of
// control's table, and carries "--help" or "-help" among the words after
// them, before any "--": that command's record, and its exit code. std::nullopt for any other line,
// and where a command keeps the usage answer it has for a word in that place: `korvel help --help`
// (the help command's own flags) and `korvel join
// --help` (a join's first word is its invite link); nouns whose local
// commands all have verbs (skill, sso, batch, profile) answer a "--help" in
// the verb's place as they always did.
std::optional<int> localCommandHelp(const Words& words, std::FILE* out);

// The part of the list that `korvel help` words ask for: every command with
// no words; a noun's commands with one; the one command of a noun and a verb
// (of one or more words) with more. An unknown noun or verb is refused with
// the dispatcher's not-found answer ("unknown command ..."), exit code 4.
struct helpPart {
  std::vector<command> list;  // the commands asked for
  bool one = false;           // a verb was named: print the record alone
  std::string missing;        // the not-found text when nothing matched
};
helpPart narrowHelp(std::vector<command> all, const Words& words);

// Prints one help part: the record or the list, or the not-found answer.
int printHelpPart(std::FILE* out, const helpPart& part);

}  // namespace korvel::cli
