#include "cli/command_help.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/gotext.h"
#include "cli/answer.h"

namespace korvel::cli {
namespace command_help {

Words split(std::string_view verb) {
  Words out;
  size_t start = 0;
  while (start < verb.size()) {
    size_t sp = verb.find(' ', start);
    if (sp == std::string_view::npos) sp = verb.size();
    if (sp > start) out.emplace_back(verb.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

bool asksHelp(const Words& words, size_t from) {
  for (size_t i = from; i < words.size(); ++i) {
    if (words[i] == "--") return false;
    if (words[i] == "--help" || words[i] == "-help") return true;
  }
  return false;
}

// A verb of control's table that the words name (of two words first) and
// the number of words naming it, or none.
std::pair<const adminapi::Verb*, size_t> tableVerb(const Words& words) {
  if (words.size() >= 3 && !words[2].starts_with("-"))
    if (const adminapi::Verb* v = lookupVerb(words[0], words[1] + " " + words[2])) return {v, 3};
  if (words.size() >= 2)
    if (const adminapi::Verb* v = lookupVerb(words[0], words[1])) return {v, 2};
  return {nullptr, 0};
}

}  // namespace command_help

std::optional<int> localCommandHelp(const Words& words, std::FILE* out) {
  if (words.empty() || words[0] == "help") return std::nullopt;
  // The row whose verb words follow the noun, the longest first: "edge
  // site-node fetch" before a bare "edge".
  const localCommand* row = nullptr;
  size_t used = 0;
  for (const localCommand& r : localCommands()) {
    if (r.Noun != words[0]) continue;
    Words verb = command_help::split(r.Verb);
    if (verb.size() + 1 > words.size() || !std::equal(verb.begin(), verb.end(), words.begin() + 1))
      continue;
    if (!row || verb.size() + 1 > used) {
      row = &r;
      used = verb.size() + 1;
    }
  }
  if (!row) {
    // A verb of the table, also where a local handler serves it (audit
    // export, audit verify --file): its record, as the dispatcher prints it.
    auto [verb, named] = command_help::tableVerb(words);
    if (!verb || !command_help::asksHelp(words, named)) return std::nullopt;
    emitJSON(out, describeVerb(*verb));
    return 0;
  }
  if (!command_help::asksHelp(words, used)) return std::nullopt;
  if (row->Noun == "join" && (words.size() < 2 || words[1].starts_with("-"))) return std::nullopt;
  auto list = commands(row->Noun);
  if (!list.err.empty()) return failAnswer(out, list.err);
  helpPart part{.one = true};
  for (command& c : list.list)
    if (c.verb == row->Verb && !c.table) part.list.push_back(std::move(c));
  if (part.list.empty())
    part.missing = fmt::format("unknown command {} {}", Quote(row->Noun), Quote(row->Verb));
  return printHelpPart(out, part);
}

helpPart narrowHelp(std::vector<command> all, const Words& words) {
  helpPart part;
  if (words.empty()) {
    part.list = std::move(all);
    return part;
  }
  std::string verb;
  for (size_t i = 1; i < words.size(); ++i) verb += (i > 1 ? " " : "") + words[i];
  part.one = words.size() > 1;
  for (command& c : all)
    if (c.noun == words[0] && (!part.one || c.verb == verb)) part.list.push_back(std::move(c));
  if (part.list.empty())
    part.missing = part.one ? fmt::format("unknown command {} {}", Quote(words[0]), Quote(verb))
                            : fmt::format("unknown command {}", Quote(words[0]));
  return part;
}

int printHelpPart(std::FILE* out, const helpPart& part) {
  if (!part.missing.empty()) {
    Response r;
    r.error = part.missing;
    r.code = "not_found";
    printAnswer(out, r, false);
    return exitFor(r);
  }
  if (part.one) {
    emitJSON(out, part.list.front());
  } else {
    emitJSON(out, part.list);
  }
  return 0;
}

}  // namespace korvel::cli
