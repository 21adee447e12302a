// What of the client's own texts may be published. PublicText scans a text
// for internal references (decision and goal citations, plan files, pull
// requests, names, claims the product never makes); ReadExcluded reads the
// exclusion list that classes the commands the guides and the public
// reference leave out; PublicCommand tells whether one command belongs in
// the public reference. The patterns are fixed at start-up; everything is
// pure text work apart from reading the one exclusion file, and safe from
// any thread.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace korvel::skilllint {

// The findings of a scan, each "<the rule's words> (<the match, quoted>)",
// in rule order, then text order; empty when the text is public. The last
// two rules (the old system's name, the skill's own lists) apply only to a
// strict scan. The person's name and the internal process name are this
// build's settings.
std::vector<std::string> PublicText(std::string_view text, bool strict);

// The scan's patterns over a deployment's two words (empty: that pattern
// finds nothing). Compiled once; Find is safe from any thread.
class Scanner {
 public:
  Scanner(std::string_view person, std::string_view process);
  ~Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;
  std::vector<std::string> Find(std::string_view text, bool strict) const;

 private:
  struct Rule;
  std::vector<Rule> rules_;
};

// A class of the exclusion list: its name, its meaning, and whether a
// command of it stays in the public reference.
struct Class {
  std::string_view name;
  std::string_view meaning;
  bool kept = false;
};
extern const std::array<Class, 6> kClasses;

// One line of the exclusion list. Rule is "role" or "person_acts" for a
// rule line and empty for a command line; Value is the command's name or
// the rule's value; Class and Reason are a command line's; File is the
// list's label ("skill/" and the file's base name).
struct Exclusion {
  int N = 0;
  std::string Rule;
  std::string Value;
  std::string Class;
  std::string Reason;
  std::string File;
  bool operator==(const Exclusion&) const = default;
};

// A command as the lint sees it.
struct Command {
  std::string Noun;
  std::string Verb;
  std::string Role;
  std::string PersonActs;
  // The noun, a blank and the verb, trimmed.
  std::string Name() const;
};

// Whether line e names c: a role rule by the role exactly, a person-acts
// rule by its words as whole words of c's person-acts text, a command line
// by c's name.
bool matches(const Exclusion& e, const Command& c);

// The exclusions of a list in file order, and every problem found joined
// into one error (one per line, each "<label>:<line>: ..."). A file that
// can't be read gives that error and no list.
struct Excluded {
  std::vector<Exclusion> list;
  std::optional<Error> error;
};
Excluded ReadExcluded(const std::string& path);
// The same over a list's text, under the given label.
Excluded ParseExcluded(std::string_view text, const std::string& label);

// Whether c belongs in the public reference: never an operator's command,
// nor one a rule line or a command line of a left-out class names.
bool PublicCommand(const std::vector<Exclusion>& exclusions, const Command& c);

}  // namespace korvel::skilllint
