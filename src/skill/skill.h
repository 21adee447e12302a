// The skills this CLI carries for AI assistants: folders of Markdown guides
// embedded in the executable, the list of released skill versions, and the
// functions that list, hash and read a skill's files, whether carried or
// written out into a folder. Everything here is read-only after start-up and
// safe from any thread.
#pragma once

#include <boost/describe.hpp>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace korvel::skill {

// One carried skill: its name and the audience it is for ("it" or
// "requester").
struct Skill {
  std::string Name;
  std::string Audience;
};

// The carried skills, in order: "korvel" (it), then "korvel-ask" (requester).
const std::vector<Skill>& Carried();

// A tree of files with paths relative to its root, written with "/". The
// carried skills and a folder on disk are both read through it.
class FileTree {
 public:
  enum class Kind { kFile, kFolder, kOther };
  struct Entry {
    std::string path;
    Kind kind = Kind::kFile;
  };
  virtual ~FileTree() = default;
  // Every entry below the root (the root itself left out), depth first,
  // names in byte order, a folder before what it holds.
  virtual Result<std::vector<Entry>> Walk() const = 0;
  virtual Result<std::string> Read(std::string_view path) const = 0;
};

// The folder `dir` on disk as a tree. Links are never followed: a link is
// an entry of kind kOther.
std::unique_ptr<FileTree> FolderTree(std::string dir);

// A carried skill's tree; any other name is the caller's mistake, reported
// as "skill.FilesOf: <name> isn't a carried skill".
Result<const FileTree*> FilesOf(std::string_view name);
// The tree of "korvel".
const FileTree& Files();
// The carried skill for an audience, or none.
std::optional<Skill> ForAudience(std::string_view audience);

// True when path is a skill file: SKILL.md, CHANGELOG.md, LICENSE or
// references/<lower-case name>.md.
bool IsSkillFile(std::string_view path);
// The tree's skill files, sorted in byte order; a tree holding anything
// else (but folders) is an error.
Result<std::vector<std::string>> Paths(const FileTree& tree);
// SHA-256 over one line "<hex of the file>  <path>\n" per skill file, in
// path order, as 64 lower-case hex digits.
Result<std::string> TreeHash(const FileTree& tree);

// What SKILL.md's front matter and the files say about a skill.
struct Facts {
  std::string name;
  std::string version;
  std::string tree;
  std::string min_cli;
  std::string license;
  bool operator==(const Facts&) const = default;
};
BOOST_DESCRIBE_STRUCT(Facts, (), (name, version, tree, min_cli, license))

// The facts of a tree; a tree hash error is returned beside the facts read.
struct FactsResult {
  Facts facts;
  std::optional<Error> error;
};
FactsResult FactsOf(const FileTree& tree);

// One line of the release list: "<skill> <version> <hash>", or
// "<version> <hash>" for "korvel".
struct Release {
  std::string skill;
  std::string version;
  std::string tree;
  bool operator==(const Release&) const = default;
};
// The line's release, or none for a comment, an empty line or a line of any
// other number of fields.
std::optional<Release> ReleaseLine(std::string_view line);
// The carried release list's text.
std::string_view ReleaseList();
// The last release of a skill in a list (empty members when it has none).
Release CurrentIn(std::string_view list, std::string_view name);
// The same over the carried list, and for "korvel".
Release CurrentOf(std::string_view name);
Release Current();

// `korvel skill show`'s words for a skill's facts.
std::string ShowText(const Facts& f);
// `korvel skill show` once its flags are parsed: the carried "korvel"
// skill's facts as compact JSON and a line feed (json) or in words; or, when
// they can't be read, the error the command answers with code "error".
struct ShowOutput {
  std::string out;
  std::optional<Error> error;
};
ShowOutput RunShow(bool json);

}  // namespace korvel::skill

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::skill::Facts);
