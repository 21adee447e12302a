/*
 * Turns command-line words into values in the caller's variables and prints the matching help. A
 * binder stores one variable as a named entry with its default as text and a function that
 * converts and stores a value. Parse sends the words through ParseRun and ParseOne, which share a
 * position that moves past what was consumed, and leaves the other words in rest_. Mistakes go
 * through Failf, which prints the message and usage before returning the error. Flags must be
 * registered before parsing, and the bound variables must live as long as parsing can happen.
 */
#include "base/flags.h"

#include <unistd.h>

#include <cerrno>

namespace korvel {

// Callers tell a help request from a mistake by testing for this error with Is; the usage is
// printed in both cases.
const Error kErrHelp = NewError("flag: help requested");

namespace {

const Error kErrParse = NewError("parse error");
const Error kErrRange = NewError("value out of range");

// Only these spellings count, so "yes" and "tRUE" are refused. out is written only on a match, so
// bad input keeps the old value.
bool ParseBoolText(std::string_view s, bool* out) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return *out = true, true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return *out = false, true;
  return false;
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// Underscores only between digits, or between a base prefix and a digit.
bool UnderscoreOk(std::string_view s) {
  // Holds the kind of the last character: ^ at the start, 0 for a digit or base prefix, _ for an
  // underscore, ! for anything else. In 1__0 the second underscore finds _ instead of 0, so the
  // text is refused.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so 0x_1F is accepted.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// A signed 64-bit integer in decimal, 0x hex, 0o or leading-0 octal, or 0b
// binary, with optional sign and digit-separating underscores.
Result<int64_t> ParseIntText(std::string_view s0) {
  std::string_view s = s0;
  if (s.empty()) return Fail(kErrParse);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
    if (s.empty()) return Fail(kErrParse);
  }
  unsigned base = 10;
  // A base prefix needs a character after it, hence size 3. A bare 0x falls to the octal branch,
  // where x is not a digit; a lone 0 leaves nothing to read there and gives 0.
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = unsigned(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = unsigned(Lower(c) - 'a' + 10);
    } else {
      return Fail(kErrParse);
    }
    if (d >= base) return Fail(kErrParse);
    // Tests whether n * base + d would pass the limit without computing it, as that could wrap.
    // For 9223372036854775808, n is 922337203685477580 and d is 8; (limit - 8) / 10 is
    // 922337203685477579, so it is out of range. With a minus sign the limit is one higher and the
    // value fits.
    if (n > (limit - d) / base) return Fail(kErrRange);
    n = n * base + d;
  }
  // The loop skipped the underscores; their places are checked on s0, which still has its sign and
  // prefix.
  if (underscores && !UnderscoreOk(s0)) return Fail(kErrParse);
  // Unsigned negation is defined for 2^63 too and gives INT64_MIN, where negating a signed value
  // would overflow.
  return neg ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

}  // namespace

// The binders fill this by position, so a change in field order must be made in their initializer
// lists too.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  std::string type_name;   // shown after the name in usage; "" for booleans
  std::string def_value;   // the target's text at registration
  std::string zero_value;  // a default with this text is not shown
  bool is_bool = false;
  bool quote_default = false;
  std::function<Status(std::string_view)> set;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)) {}

void FlagSet::Add(Flag f) {
  // The name is copied before f is moved from. Registering a name again replaces the earlier flag.
  std::string name = f.name;
  flags_[name] = std::make_shared<Flag>(std::move(f));
}

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  Add({std::move(name), std::move(usage), "string", *target, "", false, true,
       [target](std::string_view v) -> Status {
         *target = std::string(v);
         return Ok();
       }});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  Add({std::move(name), std::move(usage), "", *target ? "true" : "false", "false", true, false,
       [target](std::string_view v) -> Status {
         if (!ParseBoolText(v, target)) return Fail(kErrParse);
         return Ok();
       }});
}

void FlagSet::Int(std::string name, int64_t* target, std::string usage) {
  Add({std::move(name), std::move(usage), "int", std::to_string(*target), "0", false, false,
       [target](std::string_view v) -> Status {
         *target = KORVEL_TRY(ParseIntText(v));
         return Ok();
       }});
}

void FlagSet::Duration(std::string name, korvel::Duration* target, std::string usage) {
  Add({std::move(name), std::move(usage), "duration", FormatDuration(*target), "0s", false, false,
       [target](std::string_view v) -> Status {
         auto d = ParseDuration(v);
         if (!d) return Fail(kErrParse);
         *target = *d;
         return Ok();
       }});
}

void FlagSet::StringList(std::string name, std::vector<std::string>* target, std::string usage) {
  std::string def;
  // Initial elements are shown joined by commas; parsed values are added after them, not in their
  // place.
  for (size_t i = 0; i < target->size(); ++i) def += (i ? "," : "") + (*target)[i];
  Add({std::move(name), std::move(usage), "value", std::move(def), "", false, false,
       [target](std::string_view v) -> Status {
         target->emplace_back(v);
         return Ok();
       }});
}

void FlagSet::VisitAll(const std::function<void(const Info&)>& fn) const {
  for (const auto& [name, f] : flags_) {
    // The kind comes from type_name, so a new type word needs a branch here or it is reported as a
    // string.
    Kind kind = Kind::kString;
    if (f->is_bool) {
      kind = Kind::kBool;
    } else if (f->type_name == "int") {
      kind = Kind::kInt;
    } else if (f->type_name == "duration") {
      kind = Kind::kDuration;
    } else if (f->type_name == "value") {
      kind = Kind::kList;
    }
    fn(Info{f->name, f->type_name, f->usage, kind});
  }
}

void FlagSet::Print(std::string_view text) const {
  if (out_) {
    out_(text);
    return;
  }
  while (!text.empty()) {
    // write may take only part of the text, so the loop sends the rest; an interrupted call is
    // repeated, and on another error the remaining text is dropped.
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

std::unexpected<Error> FlagSet::Failf(std::string msg) {
  Print(msg + "\n");
  Usage();
  return Fail(std::move(msg));
}

void FlagSet::Usage() const {
  if (usage_) {
    usage_();
  } else {
    PrintDefaults();
  }
}

void FlagSet::PrintDefaults() const {
  Print(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  Print(DefaultsText());
}

std::string FlagSet::DefaultsText() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    std::string usage = f->usage;
    std::string value_name = f->type_name;
    // A back-quoted word in the usage names the value: "a `file` to read".
    if (size_t i = usage.find('`'); i != std::string::npos) {
      if (size_t j = usage.find('`', i + 1); j != std::string::npos) {
        value_name = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + value_name + usage.substr(j + 1);
      }
    }
    // The value name counts towards the width tested below: "  -v" is 4 long and keeps its usage
    // on the same line, "  -n int" is 8 long and does not.
    if (!value_name.empty()) line += " " + value_name;
    // Four spaces before the tab line up for both 4- and 8-column tab stops.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line.push_back(c);
      if (c == '\n') line += "    \t";
    }
    if (f->def_value != f->zero_value)
      line += f->quote_default ? " (default " + Quote(f->def_value) + ")"
                               : " (default " + f->def_value + ")";
    out += line + "\n";
  }
  return out;
}

// Parse does not clear set_, so flags from earlier calls still count, including those from earlier
// rounds of ParseInterspersed.
bool FlagSet::IsSet(std::string_view name) const { return set_.find(name) != set_.end(); }

// Returns true when a flag was consumed, false when the run of flags ends.
Result<bool> FlagSet::ParseOne(const std::vector<std::string>& args, size_t* pos) {
  if (*pos >= args.size()) return false;
  const std::string& s = args[*pos];
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      ++*pos;
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Failf("bad flag syntax: " + s);
  ++*pos;
  bool has_value = false;
  std::string value;
  // Splits at the first =, so -s=a=b stores a=b, and -s= gives an empty value that still counts as
  // given.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    has_value = true;
    name.resize(eq);
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Reached only if no flag has this name, so a program can define its own h. Fail instead of
    // Failf keeps an error message out of the output.
    if (name == "help" || name == "h") {
      Usage();
      return Fail(kErrHelp);
    }
    return Failf("flag provided but not defined: -" + name);
  }
  const Flag& f = *it->second;
  if (f.is_bool) {
    if (!f.set(has_value ? value : "true"))
      return Failf("invalid boolean value " + Quote(value) + " for -" + name + ": " +
                   kErrParse.text());
  } else {
    if (!has_value && *pos < args.size()) {
      // Takes the next word whatever it looks like: -s -b stores "-b" in s.
      value = args[(*pos)++];
      has_value = true;
    }
    if (!has_value) return Failf("flag needs an argument: -" + name);
    if (auto st = f.set(value); !st)
      return Failf("invalid value " + Quote(value) + " for flag -" + name + ": " +
                   st.error().text());
  }
  set_[name] = true;
  return true;
}

Status FlagSet::ParseRun(const std::vector<std::string>& args, size_t* pos) {
  for (;;) {
    bool more = KORVEL_TRY(ParseOne(args, pos));
    if (!more) return Ok();
  }
}

Status FlagSet::Parse(const std::vector<std::string>& args) {
  // args must not be the vector returned by Args(), since this would empty it before parsing.
  rest_.clear();
  size_t pos = 0;
  if (!interspersed_) {
    Status st = ParseRun(args, &pos);
    rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(pos), args.end());
    return st;
  }
  std::vector<std::string> positionals;
  for (;;) {
    // An error returns from here with rest_ still empty, but flags before it have already stored
    // their values.
    KORVEL_TRY(ParseRun(args, &pos));
    if (pos >= args.size()) break;
    positionals.push_back(args[pos++]);
  }
  rest_ = std::move(positionals);
  return Ok();
}

Status FlagSet::ParseFlagsOnly(const std::vector<std::string>& args) {
  KORVEL_TRY(Parse(args));
  if (rest_.empty()) return Ok();
  return Failf("unexpected word " + Quote(rest_.front()) +
               ": only flags follow the command (a switch takes its value as -name=false)");
}

Result<std::vector<std::string>> ParseInterspersed(FlagSet& fs,
                                                   const std::vector<std::string>& words) {
  std::vector<std::string> positionals;
  std::vector<std::string> left = words;
  for (;;) {
    KORVEL_TRY(fs.Parse(left));
    const std::vector<std::string>& rest = fs.Args();
    if (rest.empty()) return positionals;
    // Each round takes a word off the front, so the loop ends. rest refers to the flag set's own
    // storage, which the next Parse changes, so the words are copied out first.
    positionals.push_back(rest[0]);
    left = std::vector<std::string>(rest.begin() + 1, rest.end());
  }
}

}  // namespace korvel
