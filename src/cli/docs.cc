/*
 * Renders the command records as Markdown, either one document on stdout or a folder with an index
 * and a page per noun. runDocs checks the flags, takes the sorted list from commands(), narrows
 * and scans it for the public audience, groups it with docPages, and renders it through docIndex
 * and docNoun. Names are checked and bodies built before writeDocs touches the disk; writeDocs
 * then puts finished files in place by rename and clears out pages of nouns that are gone. The
 * JSON format skips all this and goes to printHelp.
 */
#include "cli/docs.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <regex>
#include <set>

#include "base/file.h"
#include "base/gotext.h"
#include "cli/answer.h"
#include "cliprofile/syserr.h"

namespace korvel::cli {
namespace docs {

// Unlike describe::joinErrors it keeps empty parts: {"a", "", "b"} with ", " gives "a, , b".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The search goes on behind the inserted text, which matters when `to` contains `from`: "|"
// becomes "\|", and looking at that "|" again would never end. `from` must not be empty.
std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string trim(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(s.begin());
  return s;
}

// The trim is for commands without a verb: "signup " becomes "signup".
std::string nameOf(const command& c) { return trim(c.noun + " " + c.verb); }

std::string_view yesNo(bool b) { return b ? "yes" : "no"; }

skilllint::Command lintCommand(const command& c) {
  return skilllint::Command{c.noun, c.verb, c.role, c.person_acts};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return dir.empty() || dir.back() == '/' ? dir + name : dir + "/" + name;
}

// The folder and its parents; an existing folder is fine, anything else
// in its place is not.
Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  // The return value is false for a folder that already exists, so only ec tells a failure.
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(cliprofile::SysErr("mkdir", dir, ec.value()));
  return Ok();
}

// A write may take only part of the data, so the loop goes on with the rest; one interrupted by a
// signal is tried again.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(cliprofile::SysErr("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void removeAll(const std::vector<std::string>& paths) {
  for (const std::string& p : paths) ::unlink(p.c_str());
}

// A stale page: a regular Markdown file that one of this command's runs
// wrote (its first line names a command).
bool isOldPage(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is no regular file here and is left alone.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Result<std::string> text = ReadFile(path);
  // This is the heading docNoun writes at level 1, such as "# `korvel org`"; the two must change
  // together or old pages stay behind. The index starts with "---" and never matches.
  return text && text->starts_with("# `korvel ");
}

int answerOk(std::FILE* out, size_t files, const std::string& dir) {
  Response r;
  r.ok = true;
  r.result = json::RawJson{fmt::format("{{\"files\":{},\"out\":{}}}", files, json::Marshal(dir))};
  printAnswer(out, r, false);
  return 0;
}

}  // namespace docs

std::string mdText(std::string_view s) {
  // Text such as "<id>" would be read as an HTML tag. A "#" is escaped only at the very start of
  // the text, where it could open a heading: "# a" becomes "\# a".
  std::string out = docs::replaceAll(std::string(s), "<", "&lt;");
  if (out.starts_with("#")) out.insert(out.begin(), '\\');
  return out;
}

std::string mdCell(std::string_view s) {
  // In a table a bare "|" ends the cell and a line break ends the row, so "a|b" followed by "c" on
  // the next line becomes "a\|b c".
  return docs::replaceAll(docs::replaceAll(mdText(s), "|", "\\|"), "\n", " ");
}

std::string argTable(const std::vector<arg>& args) {
  // Sorted as a copy, required flags first; the stable sort keeps the given order inside both
  // halves.
  std::vector<arg> rows = args;
  std::stable_sort(rows.begin(), rows.end(),
                   [](const arg& a, const arg& b) { return a.required && !b.required; });
  std::string out = "| Flag | Type | Required | What |\n|---|---|---|---|\n";
  for (const arg& a : rows) {
    std::string cell = a.secret ? "**Secret:** the person's own, never filled in by an AI. " : "";
    cell += mdCell(a.help);
    out +=
        fmt::format("| `--{}` | {} | {} | {} |\n", a.name, a.type, docs::yesNo(a.required), cell);
  }
  return out;
}

// Commands sit one heading below their noun: level 1 gives "#" and "##" for a page of its own,
// level 2 gives "##" and "###" under the title of the single document.
std::string docNoun(std::string_view noun, const std::vector<command>& cs, int level) {
  std::string h(static_cast<size_t>(level), '#');
  std::string out = fmt::format("{} `korvel {}`\n", h, noun);
  for (const command& c : cs) {
    out += fmt::format("\n{}# `korvel {}`\n\n", h, docs::nameOf(c));
    out += mdText(c.help) + "\n\n```\n" + c.usage + "\n```\n\n";
    std::vector<std::string> facts{"**Role:** " + c.role,
                                   "**Writes:** " + std::string(docs::yesNo(c.write)),
                                   "**Steps up:** " + c.steps_up};
    if (c.dry_run) facts.push_back("**Dry run:** `--dry-run`");
    if (c.batch) facts.push_back("**Batch:** may share one passkey prompt");
    if (!c.table) facts.push_back("**Local:** this CLI runs it, outside control's verb table");
    if (c.offline) facts.push_back("**Offline:** sends nothing");
    out += docs::join(facts, " · ") + "\n";
    if (!c.step_up_exempt.empty())
      out += fmt::format("\n**Step-up exempt:** {}\n", mdText(c.step_up_exempt));
    if (!c.person_acts.empty())
      out += fmt::format("\n**Person acts:** {}\n", mdText(c.person_acts));
    if (!c.args.empty()) out += "\n" + argTable(c.args);
  }
  return out;
}

std::string docIndex(const std::vector<docPage>& pages, const std::vector<arg>& common,
                     bool links) {
  std::string v = buildVersion(), commit = buildCommit();
  std::string out =
      fmt::format("---\nschema: {}\nversion: {}\ncommit: {}\n---\n\n", "korvel.help.v1", v, commit);
  out += "# The `korvel` CLI reference\n\n";
  out += fmt::format(
      "Generated by `korvel docs` from `korvel {} ({})`: this binary's own commands. ", v, commit);
  out +=
      "Run `korvel help --json` for the same in JSON, and `korvel version --server` to check that "
      "this CLI matches your control.\n\n";
  out += "## How to read an answer\n\n";
  out +=
      "Every command takes `--json` and answers `{ok, result, error, code}` on stdout; the words "
      "go to stderr. Exit codes:\n\n";
  out += "| Code | Means |\n|---|---|\n";
  for (const exitInfo& e : exitTable())
    out += fmt::format("| {} | {} |\n", e.code, mdCell(e.means));
  out += "\n## Where a person acts\n\n";
  out +=
      "A command whose **Steps up** is `always` (or `some`) asks the person for their passkey (a "
      "passkey prompt), bound to that exact write. ";
  out +=
      "An AI runs the command, tells the person in words what the prompt approves, and waits: it "
      "never holds, makes or touches a passkey. ";
  out += "**Person acts** says what the person does by hand.\n\n";
  out += "## Flags every table verb takes\n\n";
  out +=
      "Besides its own flags, every command of control's verb table (not the local ones) takes "
      "these:\n\n";
  out += argTable(common);
  out += "\n## Commands\n\n";
  for (const docPage& p : pages) {
    // The link target has to equal the name pageFile gives the noun. The single document has no
    // such files beside it, so it lists the nouns without links.
    out += links ? fmt::format("- [`{}`]({}.md):", p.noun, p.noun) : fmt::format("- `{}`:", p.noun);
    std::vector<std::string> names;
    for (const command& c : p.cs) names.push_back("`" + docs::nameOf(c) + "`");
    out += " " + docs::join(names, ", ") + "\n";
  }
  return out;
}

std::vector<docPage> docPages(const std::vector<command>& cmds) {
  std::vector<docPage> pages;
  for (const command& c : cmds) {
    // Only neighbours are grouped, so the commands must come sorted by noun: org, user, org would
    // give two org pages, and the second could not open its temporary file in writeDocs.
    if (pages.empty() || pages.back().noun != c.noun) pages.push_back(docPage{c.noun, {}});
    pages.back().cs.push_back(c);
  }
  return pages;
}

Result<std::string> pageFile(std::string_view noun) {
  // No slash, dot or capital gets through, so a page stays inside the folder; "index" is refused
  // because its page would collide with index.md.
  static const std::regex kName("^[a-z][a-z0-9-]*$");
  if (noun == "index" || !std::regex_match(noun.begin(), noun.end(), kName))
    return Fail(fmt::format("the noun {} can't be a page name", Quote(noun)));
  return std::string(noun) + ".md";
}

std::vector<command> publicCommands(const std::vector<command>& cmds,
                                    const std::vector<skilllint::Exclusion>& exclusions) {
  std::vector<command> out;
  for (const command& c : cmds) {
    if (!skilllint::PublicCommand(exclusions, docs::lintCommand(c))) continue;
    command kept = c;
    // The docs command stays in the public reference without the two flags that serve to make it;
    // its usage and help are rewritten to match.
    if (kept.noun == "docs" && kept.verb.empty()) {
      std::erase_if(kept.args,
                    [](const arg& a) { return a.name == "audience" || a.name == "excluded"; });
      kept.usage = "korvel docs [--format md|json] [--out <dir>]";
      kept.help =
          "this CLI's reference in Markdown (or the korvel.help.v1 JSON), from its own commands; "
          "sends nothing";
    }
    out.push_back(std::move(kept));
  }
  return out;
}

std::vector<std::string> publicDocProblems(const std::vector<command>& cmds,
                                           const std::vector<arg>& common) {
  std::vector<std::string> problems;
  // Each finding is prefixed with its place, such as "org list --json: ", and all are gathered, so
  // one run shows everything to reword.
  auto scan = [&](const std::string& prefix, std::string_view text) {
    for (std::string& f : skilllint::PublicText(text, true)) problems.push_back(prefix + f);
  };
  for (const exitInfo& e : exitTable()) scan(fmt::format("exit code {}: ", e.code), e.means);
  for (const arg& a : common) scan("--" + a.name + ": ", a.help);
  for (const command& c : cmds) {
    std::string name = docs::nameOf(c);
    scan(name + ": ", docs::join({c.help, c.usage, c.step_up_exempt, c.person_acts}, " "));
    for (const arg& a : c.args) scan(name + " --" + a.name + ": ", a.help);
  }
  return problems;
}

// Works in stages so that an early failure leaves the old pages as they were: check every target,
// write every body to a .tmp neighbour, rename them all, then remove stale pages. Names in files
// must be unique. A failure during the renames leaves the pages already renamed in their new form.
Status writeDocs(const std::string& dir, const std::vector<docFile>& files) {
  KORVEL_TRY(docs::mkdirAll(dir));
  for (const docFile& f : files) {
    std::string path = docs::joinPath(dir, f.name);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return Fail(cliprofile::SysErr("lstat", path, errno));
      continue;
    }
    // A link or folder in a page's place stops the run here, before any page or temporary file is
    // written.
    if (!S_ISREG(st.st_mode)) return Fail(path + " is not a regular file: not written");
  }
  std::vector<std::string> temps;
  for (const docFile& f : files) {
    std::string tmp = docs::joinPath(dir, f.name) + ".tmp";
    // O_EXCL refuses a .tmp that is already there instead of overwriting it. Such a file isn't in
    // temps, so the cleanup leaves it alone.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      // errno is read before the cleanup, whose unlink calls may change it.
      Error e = cliprofile::SysErr("open", tmp, errno);
      docs::removeAll(temps);
      return Fail(e);
    }
    temps.push_back(tmp);
    Status wrote = docs::writeAll(fd, f.body, tmp);
    // close runs in either case; its error, which can be a late write error, is kept only when no
    // write failed before.
    if (::close(fd) != 0 && wrote) wrote = Fail(cliprofile::SysErr("close", tmp, errno));
    if (!wrote) {
      docs::removeAll(temps);
      return wrote;
    }
  }
  for (size_t i = 0; i < files.size(); ++i) {
    std::string path = docs::joinPath(dir, files[i].name);
    if (::rename(temps[i].c_str(), path.c_str()) != 0) {
      Error e = cliprofile::SysErr("rename", temps[i], errno, path);
      // temps[i] belongs to files[i]. Failing at index 1 of 3 removes temporaries 1 and 2; number
      // 0 already has its final name.
      docs::removeAll(
          std::vector<std::string>(temps.begin() + static_cast<std::ptrdiff_t>(i), temps.end()));
      return Fail(e);
    }
  }
  std::set<std::string, std::less<>> written;
  for (const docFile& f : files) written.insert(f.name);
  if (DIR* d = ::opendir(dir.c_str())) {
    // Collected first and removed after closedir, so the folder doesn't change while it is being
    // read. Markdown files without the page heading stay.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (!name.ends_with(".md") || written.contains(name)) continue;
      if (std::string path = docs::joinPath(dir, name); docs::isOldPage(path))
        stale.push_back(path);
    }
    ::closedir(d);
    docs::removeAll(stale);
  }
  return Ok();
}

int runDocs(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel docs", err);
  std::string format = "md", dir, audience = "all", excluded;
  fs->String("format", &format,
             "md (Markdown, for people and AIs) or json (the korvel.help.v1 document)");
  fs->String("out", &dir,
             "md only: write index.md and one <noun>.md per noun into this folder, instead of one "
             "document on stdout");
  fs->String("audience", &audience,
             "md only: all (every command) or public (the website's reference: no operator or "
             "migration verbs)");
  fs->String("excluded", &excluded,
             "with --audience public: the file that classes the commands the public reference "
             "leaves out");
  if (!fs->Parse(args)) return 1;
  if (!fs->Args().empty())
    return failAnswer(out,
                      fmt::format("unexpected {}: a folder goes with --out", Quote(fs->Args()[0])));
  if (audience != "all" && audience != "public")
    return failAnswer(out, "--audience must be all or public");
  bool pub = audience == "public";
  // Both or neither: public without a file is refused, and so is a file without public.
  if (pub != !excluded.empty())
    return failAnswer(out, "--audience public goes with --excluded <skill/EXCLUDED>, and only it");
  if (format == "json") {
    if (!dir.empty() || pub) return failAnswer(out, "--out and --audience are for --format md");
    return printHelp({"--schema", "korvel.help.v1"}, out, err);
  }
  if (format != "md") return failAnswer(out, "--format must be md or json");

  auto list = commands();
  auto common = commonFlags();
  std::vector<std::string> errs;
  for (const std::string* e : {&list.err, &common.err})
    if (!e->empty()) errs.push_back(*e);
  if (!errs.empty()) return failAnswer(out, docs::join(errs, "\n"));
  std::vector<command> cmds = std::move(list.list);
  if (pub) {
    skilllint::Excluded ex = skilllint::ReadExcluded(excluded);
    if (ex.error) return failAnswer(out, ex.error->text());
    cmds = publicCommands(cmds, ex.list);
    // Scanned after the narrowing, so the words of a left-out command don't count; one finding
    // refuses the whole reference.
    if (std::vector<std::string> problems = publicDocProblems(cmds, common.list); !problems.empty())
      return failAnswer(out,
                        "the public reference would print internal text (reword the help, "
                        "describe or adminapi): " +
                            docs::join(problems, "; "));
  }
  std::vector<docPage> pages = docPages(cmds);
  if (dir.empty()) {
    std::string text = docIndex(pages, common.list, false);
    for (const docPage& p : pages) text += "\n" + docNoun(p.noun, p.cs, 2);
    std::fwrite(text.data(), 1, text.size(), out);
    return 0;
  }
  std::vector<docFile> files{{"index.md", docIndex(pages, common.list, true)}};
  for (const docPage& p : pages) {
    Result<std::string> name = pageFile(p.noun);
    // One bad noun ends the run before anything is written to the folder.
    if (!name) return failAnswer(out, name.error().text());
    files.push_back({*name, docNoun(p.noun, p.cs, 1)});
  }
  if (Status st = writeDocs(dir, files); !st) return failAnswer(out, st.error().text());
  return docs::answerOk(out, files.size(), dir);
}

}  // namespace korvel::cli
