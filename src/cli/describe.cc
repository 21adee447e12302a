/*
 * Builds one sorted list of command records out of control's verb table and the local command
 * rows, and answers `korvel help` from it. Table verbs carry their own argument lists; a local
 * command's flags are read from the flag sets captured by probing it. Problems don't stop the
 * building: they travel as text beside the list, and printHelp refuses to print the list while
 * there is one. The version and commit are process-wide state behind one mutex, set through
 * SetBuild and copied out by the two getters.
 */
#include "cli/describe.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <regex>

#include "adminapi/verbs.h"
#include "base/gotext.h"
#include "base/mutex.h"
#include "cli/command_help.h"

namespace korvel::cli {
namespace describe {

// Hand-written words for one table verb. An empty stepsUp keeps the computed steps_up and adds
// acts to the computed words; a set one replaces both.
struct acts {
  std::string stepsUp;
  std::string acts;
};

constexpr std::string_view kRegisterActs =
    "an Owner approves it with their passkey: it stays pending (exit 3) until then, then finish "
    "it with --approval <id>";

// Rows are keyed by noun, one space and verb, the same text describeVerb builds for its lookup, so
// a verb of several words keeps its inner spaces ("owner emergency-key new"). A row whose key
// matches no verb is never used and raises no error.
const std::map<std::string, acts, std::less<>>& verbActs() {
  static const std::map<std::string, acts, std::less<>> m{
      {"approval approve",
       {"always",
        "passkey prompt: the Owner's own passkey is the approval (the CLI shows what it approves "
        "first)"}},
      {"session add",
       {"always", "passkey prompt: the person's passkey opens the org in this session"}},
      {"owner emergency-key new",
       {"",
        "the CLI shows the new emergency key's three parts once: the person writes them on paper "
        "and keeps them apart; never copied anywhere"}},
      {"admin-device recover",
       {"", "the person types two of their emergency key's three paper parts when the CLI asks"}},
      {"owner rotate", {"", "the person's current and new passkeys are both asked"}},
      {"owner unbind", {"", "another Owner approves the removal with their passkey"}},
      {"org register", {"", std::string(kRegisterActs)}},
      {"org zone-ds", {"", std::string(kRegisterActs)}},
      {"org nat-prefix add",
       {"",
        "a new range is drawn from Korvel's NAT pool at once, with nothing pending; --approval "
        "only finishes a registry request an Owner approved before"}},
      {"org delete", {"", std::string(kRegisterActs)}},
      {"org rename", {"", std::string(kRegisterActs)}},
      {"user invite",
       {"", "the invited person opens the one-time link and makes their own passkey"}},
      {"user add-device",
       {"",
        "the person opens the one-time link on their new device and makes a passkey there; the "
        "device then waits for an approval"}},
  };
  return m;
}

// Guards version and commit together. Until SetBuild runs, the getters answer with the defaults
// below.
Mutex buildMu;
std::string version GUARDED_BY(buildMu) = "0.0.0";
std::string commit GUARDED_BY(buildMu) = "0000000000000000000000000000000000000000";

// Empty entries are dropped, so callers may add an err without testing it first: {"", "a", "b"}
// gives two lines, "a" and "b". Nothing but empty entries gives "", which stands for no problem.
std::string joinErrors(const std::vector<std::string>& errs) {
  std::string out;
  for (const std::string& e : errs) {
    if (e.empty()) continue;
    if (!out.empty()) out += '\n';
    out += e;
  }
  return out;
}

std::string quotedList(const Words& words) {
  std::string out = "[";
  for (size_t i = 0; i < words.size(); ++i) out += (i ? " " : "") + Quote(words[i]);
  return out + "]";
}

}  // namespace describe

void SetBuild(std::string version, std::string commit) {
  MutexLock lock(describe::buildMu);
  describe::version = std::move(version);
  describe::commit = std::move(commit);
}
std::string buildVersion() {
  MutexLock lock(describe::buildMu);
  return describe::version;
}
std::string buildCommit() {
  MutexLock lock(describe::buildMu);
  return describe::commit;
}

const std::vector<adminapi::Verb>& verbTable() {
  static const adminapi::VerbTable table;
  return table.All();
}

const adminapi::Verb* lookupVerb(std::string_view noun, std::string_view verb) {
  // The index is built once and points into the static table behind verbTable(), so the pointers
  // handed out stay good as long as that table does. Should two verbs share a key, the later one
  // wins.
  static const std::map<std::string, const adminapi::Verb*, std::less<>> byKey = [] {
    std::map<std::string, const adminapi::Verb*, std::less<>> m;
    for (const adminapi::Verb& v : verbTable()) m[v.noun + " " + v.verb] = &v;
    return m;
  }();
  auto it = byKey.find(std::string(noun) + " " + std::string(verb));
  return it == byKey.end() ? nullptr : it->second;
}

bool testOnly(std::string_view help) { return help.starts_with("TEST ONLY"); }

bool secretFlag(std::string_view help) {
  // Whole words in any letter case: "a fresh Access Token" matches, "signatures" doesn't, since \b
  // needs the word to end there. The help text alone decides, so rewording it can change a flag's
  // secret mark.
  static const std::regex pattern(
      R"(\b(access token|id token|assertion|registration json|signature)\b)",
      std::regex::icase | std::regex::ECMAScript);
  return std::regex_search(help.begin(), help.end(), pattern);
}

std::string stepsUp(const adminapi::Verb& v) {
  if (!v.write) return "never";
  // From here on the verb writes. No exemption text means "always"; a text with ExemptIf means it
  // depends on the request; a text without it exempts the verb as a whole.
  if (v.step_up_exempt.empty()) return "always";
  return v.ExemptIf ? "some" : "never";
}

command describeVerb(const adminapi::Verb& v) {
  command c;
  c.noun = v.noun;
  c.verb = v.verb;
  c.help = v.help;
  c.write = v.write;
  c.dry_run = v.dry_run;
  c.role = Text(v.role);
  c.bootstrap = v.bootstrap;
  c.step_up_exempt = v.step_up_exempt;
  c.batch = v.batch;
  c.table = true;
  c.steps_up = stepsUp(v);
  for (const adminclient::Arg& a : v.args) {
    if (testOnly(a.help)) continue;
    c.args.push_back(arg{a.name, a.type, a.required, a.help, secretFlag(a.help)});
  }
  const auto& table = describe::verbActs();
  auto row = table.find(v.noun + " " + v.verb);
  if (row != table.end() && !row->second.stepsUp.empty()) c.steps_up = row->second.stepsUp;
  // Only required arguments go into the usage line, in table order: required org and size give
  // "korvel org register --org <string> --size <int>".
  c.usage = "korvel " + v.noun + " " + v.verb;
  for (const adminclient::Arg& a : v.args)
    if (a.required) c.usage += " --" + a.name + " <" + a.type + ">";
  if (c.steps_up == "some") {
    c.person_acts =
        "passkey prompt for most requests (step_up_exempt names the ones without): the person "
        "approves the exact write with their passkey";
  } else if (c.steps_up == "always") {
    c.person_acts =
        "passkey prompt: the person approves this exact write with their passkey, after the CLI "
        "shows it in words";
  }
  // A batch verb that never steps up has no words yet and gets none here: there is no prompt to
  // share.
  if (!c.person_acts.empty() && v.batch)
    c.person_acts += "; it can share one passkey prompt with other writes (korvel batch run)";
  // Three outcomes: a row with its own stepsUp replaces the computed words, the batch sentence
  // included; a row without one is added after them; and where nothing was computed, the row's
  // words stand alone with no leading "; ".
  if (row != table.end()) {
    if (!row->second.stepsUp.empty()) {
      c.person_acts = row->second.acts;
    } else if (!c.person_acts.empty()) {
      c.person_acts += "; " + row->second.acts;
    } else {
      c.person_acts = row->second.acts;
    }
  }
  return c;
}

// An empty names list asks for every flag. Names only filter: the order stays that of VisitAll.
// One unknown name fails the whole call with an empty list. Required is left false here;
// describeLocal sets it from its row.
Described<std::vector<arg>> flagArgs(const FlagSet& fs, const std::vector<std::string>& names) {
  std::vector<std::string> have;
  fs.VisitAll([&](const FlagSet::Info& f) { have.emplace_back(f.name); });
  for (const std::string& n : names)
    if (std::find(have.begin(), have.end(), n) == have.end())
      return {{}, fmt::format("{} has no flag --{}", fs.name(), n)};
  Described<std::vector<arg>> out;
  std::vector<std::string> errs;
  fs.VisitAll([&](const FlagSet::Info& f) {
    if (!names.empty() && std::find(names.begin(), names.end(), f.name) == names.end()) return;
    if (testOnly(f.usage)) return;
    std::string type;
    switch (f.kind) {
      case FlagSet::Kind::kBool:
        type = "bool";
        break;
      case FlagSet::Kind::kInt:
        type = "int";
        break;
      case FlagSet::Kind::kDuration:
        type = "duration";
        break;
      case FlagSet::Kind::kString:
        type = "string";
        break;
      case FlagSet::Kind::kList:
        // The flag is left out and reported, and the visit goes on, so one call names all flags of
        // this kind.
        errs.push_back(
            fmt::format("{} --{}: a flag type the table has no name for", fs.name(), f.name));
        return;
    }
    out.list.push_back(
        arg{std::string(f.name), type, false, std::string(f.usage), secretFlag(f.usage)});
  });
  out.err = describe::joinErrors(errs);
  return out;
}

Described<command> describeLocal(const FlagSets& captured, const localCommand& row) {
  Described<command> out;
  command& c = out.list;
  c.noun = row.Noun;
  c.verb = row.Verb;
  c.help = row.Help;
  c.write = row.Write;
  c.dry_run = row.DryRun;
  c.role = row.Role;
  c.steps_up = row.StepsUp;
  c.offline = row.Offline;
  c.usage = row.Usage;
  c.person_acts = row.PersonActs;
  if (row.Probe.empty()) return out;
  auto set = captured.find(row.FlagSet);
  if (set == captured.end()) {
    out.err = fmt::format("{}: probing {} built no flag set {}", row.Usage,
                          describe::quotedList(row.Probe), Quote(row.FlagSet));
    return out;
  }
  auto described = flagArgs(*set->second, row.Flags);
  std::vector<std::string> errs{described.err};
  c.args = std::move(described.list);
  for (const std::string& name : row.Required) {
    auto it =
        std::find_if(c.args.begin(), c.args.end(), [&](const arg& a) { return a.name == name; });
    // Also reached when the flag exists but row.Flags leaves it out or its help marks it
    // test-only, since c.args holds only what flagArgs let through. The other required names are
    // still checked.
    if (it == c.args.end()) {
      errs.push_back(fmt::format("{}: required --{} isn't one of its flags", row.Usage, name));
      continue;
    }
    it->required = true;
  }
  out.err = describe::joinErrors(errs);
  return out;
}

// All probes run in one call. The captured sets are keyed by flag set name, which is how
// describeLocal finds its own through row.FlagSet.
FlagSets localArgs() {
  std::vector<Words> probes;
  for (const localCommand& row : localCommands())
    if (!row.Probe.empty()) probes.push_back(row.Probe);
  return probe(probes);
}

Described<std::vector<arg>> commonFlags() {
  const adminapi::Verb* v = lookupVerb("org", "list");
  if (!v) return {{}, "no verb org list to read the common flags from"};
  FlagSets sets = probe({{"org", "list"}});
  auto set = sets.find("korvel org list");
  if (set == sets.end()) return {{}, "probing org list built no flag set"};
  auto all = flagArgs(*set->second, {});
  // The flags of org list that aren't arguments in its verb record are taken as the common ones.
  std::erase_if(all.list, [&](const arg& a) { return v->HasArg(a.name); });
  return all;
}

Described<std::vector<command>> commands(std::string_view noun) {
  Described<std::vector<command>> out;
  for (const adminapi::Verb& v : verbTable()) out.list.push_back(describeVerb(v));
  FlagSets captured = localArgs();
  std::vector<std::string> errs;
  for (const localCommand& row : localCommands()) {
    auto d = describeLocal(captured, row);
    errs.push_back(d.err);
    out.list.push_back(std::move(d.list));
  }
  // Sorting on noun, space, verb keeps the commands of a noun side by side, which docPages relies
  // on: the space sorts before letters, digits and "-", so "org" ends before a noun such as
  // "org-x" starts. Being stable, it leaves a table verb ahead of a local command of the same
  // name.
  std::stable_sort(out.list.begin(), out.list.end(), [](const command& a, const command& b) {
    return a.noun + " " + a.verb < b.noun + " " + b.verb;
  });
  // Filtered last, so out.err still carries the problems of every local command, also those of
  // other nouns.
  if (!noun.empty()) std::erase_if(out.list, [&](const command& c) { return c.noun != noun; });
  out.err = describe::joinErrors(errs);
  return out;
}

std::vector<std::string> notDescribed() { return {"control", "edge", "signer"}; }

int printHelp(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel help", err);
  bool json_out = true;
  std::string schema;
  fs->Bool("json", &json_out, "JSON output (always)");
  fs->String("schema", &schema, "print the versioned document: korvel.help.v1");
  if (!fs->Parse(args)) return 1;
  constexpr std::string_view kSchema = "korvel.help.v1";
  // IsSet tells an absent --schema from an empty one: the first asks for the plain list, the
  // second is refused.
  if (fs->IsSet("schema") && schema != kSchema)
    return failAnswer(out, fmt::format("--schema must be {}", kSchema));
  auto list = commands();
  auto common = commonFlags();
  if (!list.err.empty() || !common.err.empty())
    return failAnswer(out, describe::joinErrors({list.err, common.err}));
  // Words after the flags name the part of the list wanted: a noun, or a
  // noun and its verb.
  helpPart part = narrowHelp(std::move(list.list), fs->Args());
  // An unknown noun or verb gets the not-found answer even when --schema was given, so the
  // versioned document is built only for a part that exists.
  if (!fs->IsSet("schema") || !part.missing.empty()) return printHelpPart(out, part);
  helpDoc doc;
  doc.schema = kSchema;
  doc.version = buildVersion();
  doc.commit = buildCommit();
  doc.envelope =
      "every command with --json answers {ok, result, error, code} on stdout; the words go to "
      "stderr";
  doc.exit_codes = exitTable();
  doc.person_acts =
      "an AI runs the commands and stops where person_acts says: it never holds, makes or touches "
      "a passkey, never fills a secret flag, and it shows the person what each prompt approves";
  doc.not_described = notDescribed();
  doc.common_flags = std::move(common.list);
  // Only the commands are narrowed by the words; the exit codes and common flags are given in
  // full.
  doc.commands = std::move(part.list);
  emitJSON(out, doc);
  return 0;
}

}  // namespace korvel::cli
