// Command-line flags with the behaviour the roles and the client rely on:
// "-name" and "--name" alike, "-name=value" or "-name value", booleans take
// no separate value ("-v=false" works), parsing stops at the first positional
// word or at "--" unless interspersed flags are asked for, and "-h"/"-help"
// is reported as kErrHelp after the usage text is written to standard error.
// Usage texts and defaults print as the roles' help has always looked. One
// FlagSet belongs to one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/gotext.h"

namespace korvel {

// "flag: help requested".
extern const Error kErrHelp;

class FlagSet {
 public:
  explicit FlagSet(std::string name);
  // Each binder registers a flag whose value is written into *target, which
  // keeps its initial value as the default.
  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);
  void Int(std::string name, int64_t* target, std::string usage);
  void Duration(std::string name, korvel::Duration* target, std::string usage);
  // A flag that may repeat; each value is appended.
  void StringList(std::string name, std::vector<std::string>* target, std::string usage);
  void SetInterspersed(bool on) { interspersed_ = on; }
  // Replaces the default usage text writer.
  void SetUsage(std::function<void()> usage) { usage_ = std::move(usage); }
  // Where messages and usage texts go (standard error unless set).
  void SetOutput(std::function<void(std::string_view)> out) { out_ = std::move(out); }
  // Writes text to the output, for usage writers.
  void Print(std::string_view text) const;
  const std::string& name() const { return name_; }

  // One flag as a describer sees it: its name, the type word its usage line
  // shows ("" for a boolean), its usage text and what its value holds.
  enum class Kind { kBool, kInt, kDuration, kString, kList };
  struct Info {
    std::string_view name;
    std::string_view type;
    std::string_view usage;
    Kind kind;
  };
  // Calls fn for every flag, in name order.
  void VisitAll(const std::function<void(const Info&)>& fn) const;

  // Errors: flag provided but not defined: -x / flag needs an argument: -x /
  // invalid value "v" for flag -x: <why> / invalid boolean value "v" for -x:
  // parse error / bad flag syntax: ---x / kErrHelp. On an error other than
  // kErrHelp the message and the usage text are written to the output.
  // With interspersed flags, each word where parsing stops is taken as a
  // positional and parsing resumes after it (so a "--" ends only the current
  // run of flags); Args() then holds the positionals.
  Status Parse(const std::vector<std::string>& args);
  // Parse for a command that takes no words of its own: a word left after
  // the flags (a stray word, a switch's value written as a word of its own,
  // anything after "--") is refused like a bad flag, "unexpected word
  // \"w\": ...", with the usage text, since every flag after it would
  // otherwise be dropped unseen.
  Status ParseFlagsOnly(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // True iff the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // Writes "Usage of <name>:" and DefaultsText() to the output (the usage
  // text when none was set).
  void PrintDefaults() const;
  // One entry per flag, sorted by name: "  -name type\n    \tusage (default x)\n";
  // a one-letter boolean has its usage on the same line after a tab. A
  // back-quoted word in the usage names the value instead of the type.
  std::string DefaultsText() const;

 private:
  struct Flag;
  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool, std::less<>> set_;
  bool interspersed_ = false;
  std::function<void()> usage_;
  std::function<void(std::string_view)> out_;

  void Add(Flag f);
  // One run of flags from args[*pos]; stops at the first word that is not a
  // flag (left at *pos) or after "--" (consumed).
  Status ParseRun(const std::vector<std::string>& args, size_t* pos);
  Result<bool> ParseOne(const std::vector<std::string>& args, size_t* pos);
  std::unexpected<Error> Failf(std::string msg);
  void Usage() const;
};

// Parses flags that may stand before, between or after positional words;
// returns the positional words in order, or the first flag error.
Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs,
                                                   const std::vector<std::string>& words);

}  // namespace korvel
