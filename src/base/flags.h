// Command-line flags with the behaviour the roles and the client rely on:
// "-name" and "--name" alike, "-name=value" or "-name value", booleans take
// no separate value ("-v=false" works), parsing stops at the first positional
// word or at "--" unless interspersed flags are asked for, and "-h"/"-help"
// is reported as kErrHelp after the usage text is written to standard error.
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

  // Errors: flag provided but not defined: -x / flag needs an argument: -x /
  // invalid value "v" for flag -x: <why> / kErrHelp. On an error other than
  // kErrHelp the message and the usage text are written to standard error.
  Status Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }
  // True iff the flag was given on the command line.
  bool IsSet(std::string_view name) const;
  // Writes "Usage of <name>:" and one entry per flag, sorted, to stderr.
  void PrintDefaults() const;
  std::string DefaultsText() const;

 private:
  struct Flag;
  std::string name_;
  std::map<std::string, std::shared_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
  std::map<std::string, bool, std::less<>> set_;
  bool interspersed_ = false;
  std::function<void()> usage_;
};

}  // namespace korvel
