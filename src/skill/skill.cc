/*
 * Serves the files of the carried skills and works out a skill's facts from them. Two kinds of
 * tree, one over embedded bytes and one over a folder on disk, answer the same Walk and Read, so
 * the later steps don't depend on where the files live. Paths checks and sorts what Walk returns,
 * TreeHash reads and hashes those paths, and FactsOf adds the hash to what it parses out of
 * SKILL.md; RunShow prints the result for "korvel". The release list is parsed separately, and
 * nothing here compares it with the facts.
 */
#include "skill/skill.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <system_error>

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "skill/carried.h"

namespace korvel::skill {
namespace skill_impl {

namespace fs = std::filesystem;

// A carried skill: its files by path, read from the embedded tables.
class EmbeddedTree : public FileTree {
 public:
  // The map keeps views of the embedded bytes, not copies, so the tables must outlive the tree.
  // Entries without a name are skipped, and emplace keeps the first of two equal names, so one in
  // `top` wins over one in `refs`.
  EmbeddedTree(std::span<const EmbeddedFile> top, std::span<const EmbeddedFile> refs) {
    for (auto part : {top, refs})
      for (const EmbeddedFile& f : part)
        if (!f.name.empty()) files_.emplace(std::string(f.name), f.bytes);
  }
  Result<std::vector<Entry>> Walk() const override {
    // Folders come from the paths: "references" before what it holds.
    std::map<std::string, Kind> all;
    // "references/start.md" adds itself as a file, then "references" as a folder; emplace ignores
    // the folder when the next guide brings it again.
    for (const auto& [path, bytes] : files_) {
      all.emplace(path, Kind::kFile);
      for (size_t slash = path.find('/'); slash != std::string::npos;
           slash = path.find('/', slash + 1))
        all.emplace(path.substr(0, slash), Kind::kFolder);
    }
    std::vector<Entry> out;
    for (const auto& [path, kind] : all) out.push_back({path, kind});
    // Byte order of whole paths puts "a/b" after "a-x"; a walk visits a
    // folder's contents right after it, so order by path components.
    std::ranges::sort(out, [](const Entry& a, const Entry& b) {
      // As text, "a-x" comes before "a/b" because '-' is a lower byte than '/'. By components the
      // order is "a", "a/b", "a-x", and a folder, being a prefix of its contents' paths, comes
      // before them.
      return std::ranges::lexicographical_compare(fs::path(a.path), fs::path(b.path));
    });
    return out;
  }
  Result<std::string> Read(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Fail(fmt::format("open {}: file does not exist", path));
    return std::string(it->second);
  }

 private:
  std::map<std::string, std::string_view> files_;
};

// Lower-cases a leading ASCII capital so that the system's message reads on after "open <path>: ".
std::string reason(const std::error_code& ec) {
  std::string r = ec.message();
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] += 'a' - 'A';
  return r;
}

class DiskTree : public FileTree {
 public:
  explicit DiskTree(std::string dir) : dir_(std::move(dir)) {}
  Result<std::vector<Entry>> Walk() const override {
    std::vector<Entry> out;
    KORVEL_TRY(walk(fs::path(dir_), "", out));
    return out;
  }
  Result<std::string> Read(std::string_view path) const override {
    return ReadFile((fs::path(dir_) / fs::path(path)).string());
  }

 private:
  // Adds the entries of `dir` to `out`, with paths that start from `rel`, and calls itself for a
  // folder right after adding it. The first failure ends the whole walk, and Walk then returns the
  // error instead of the entries gathered so far.
  Status walk(const fs::path& dir, const std::string& rel, std::vector<Entry>& out) const {
    std::error_code ec;
    std::vector<std::string> names;
    // An error sets ec and ends the loop, so ec must be looked at afterwards; otherwise an
    // unreadable folder would pass for an empty one.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return Fail(fmt::format("open {}: {}", dir.string(), reason(ec)));
    // Directory iteration has no defined order, so the names are collected first and sorted.
    std::ranges::sort(names);
    for (const std::string& name : names) {
      std::string path = rel.empty() ? name : rel + "/" + name;
      // symlink_status looks at the link itself, so a link to a folder becomes kOther and isn't
      // entered; a link back to a parent can't make the recursion endless.
      fs::file_status st = fs::symlink_status(dir / name, ec);
      if (ec) return Fail(fmt::format("lstat {}: {}", (dir / name).string(), reason(ec)));
      Kind kind = fs::is_directory(st)      ? Kind::kFolder
                  : fs::is_regular_file(st) ? Kind::kFile
                                            : Kind::kOther;
      out.push_back({path, kind});
      if (kind == Kind::kFolder) KORVEL_TRY(walk(dir / name, path, out));
    }
    return Ok();
  }
  std::string dir_;
};

// Built on the first call, which the language makes thread-safe for a local static. The object
// then stays at one address, so FilesOf can hand out a pointer to it.
const EmbeddedTree& korvelTree() {
  static const EmbeddedTree t(carried::it_top::Files(), carried::it_refs::Files());
  return t;
}
const EmbeddedTree& askTree() {
  static const EmbeddedTree t(carried::ask_top::Files(), carried::ask_refs::Files());
  return t;
}

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return s.substr(b, e - b + 1);
}

// Splits at runs of blanks, so no field is empty. The fields are views into the text of `s` and
// must not outlive it.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t b = s.find_first_not_of(" \t\r\n\v\f", i);
    if (b == std::string_view::npos) break;
    size_t e = s.find_first_of(" \t\r\n\v\f", b);
    if (e == std::string_view::npos) e = s.size();
    out.push_back(s.substr(b, e - b));
    i = e;
  }
  return out;
}

}  // namespace skill_impl

using namespace skill_impl;

const std::vector<Skill>& Carried() {
  static const std::vector<Skill> kSkills{{"korvel", "it"}, {"korvel-ask", "requester"}};
  return kSkills;
}

std::unique_ptr<FileTree> FolderTree(std::string dir) {
  return std::make_unique<DiskTree>(std::move(dir));
}

Result<const FileTree*> FilesOf(std::string_view name) {
  if (name == "korvel") return &korvelTree();
  if (name == "korvel-ask") return &askTree();
  return Fail(fmt::format("skill.FilesOf: {} isn't a carried skill", name));
}

const FileTree& Files() { return korvelTree(); }

std::optional<Skill> ForAudience(std::string_view audience) {
  for (const Skill& s : Carried())
    if (s.Audience == audience) return s;
  return std::nullopt;
}

bool IsSkillFile(std::string_view path) {
  // The name after "references/" can't hold a slash or a capital, so "references/sub/a.md" and
  // "references/Start.md" fail.
  static const std::regex kSkillFile(
      R"(^(SKILL\.md|CHANGELOG\.md|LICENSE|references/[a-z0-9-]+\.md)$)");
  return std::regex_match(path.begin(), path.end(), kSkillFile);
}

Result<std::vector<std::string>> Paths(const FileTree& tree) {
  std::vector<FileTree::Entry> entries = KORVEL_TRY(tree.Walk());
  std::vector<std::string> out;
  for (const FileTree::Entry& e : entries) {
    // A folder's own name isn't checked; a file in a wrong folder fails below by its full path.
    if (e.kind == FileTree::Kind::kFolder) continue;
    if (e.kind != FileTree::Kind::kFile) return Fail(fmt::format("{} isn't a plain file", e.path));
    if (!IsSkillFile(e.path))
      return Fail(fmt::format(
          "{} isn't a skill file (SKILL.md, CHANGELOG.md, LICENSE, references/*.md)", e.path));
    out.push_back(e.path);
  }
  // TreeHash depends on this order, so it is set here and not left to the order in which a tree
  // walks.
  std::ranges::sort(out);
  return out;
}

Result<std::string> TreeHash(const FileTree& tree) {
  std::vector<std::string> paths = KORVEL_TRY(Paths(tree));
  Sha256Hasher h;
  for (const std::string& p : paths) {
    std::string bytes = KORVEL_TRY(tree.Read(p));
    // A file goes in as its own digest followed by its path, so a change to either one changes the
    // tree's hash.
    h.Update(Sha256Hex(bytes));
    h.Update("  ");
    h.Update(p);
    h.Update("\n");
  }
  return HexEncode(std::string_view(reinterpret_cast<const char*>(h.Finish().data()), 32));
}

// Unknown keys are ignored, and a missing key leaves its member empty without an error. When a key
// is repeated, the last value stays.
FactsResult FactsOf(const FileTree& tree) {
  Result<std::string> read = tree.Read("SKILL.md");
  if (!read) return {.facts = {}, .error = read.error()};
  std::string_view text = *read;
  // The opening line's own line feed is at index 3, so a closing line right after it gives end =
  // 3, and one empty line between them gives end = 4; both are refused below. With the single line
  // "a" between them, end is 5 and the front matter is the one byte at index 4.
  size_t end = text.starts_with("---\n") ? text.find("\n---\n") : std::string_view::npos;
  // The closing line must come after the opening one, with something between.
  if (end == std::string_view::npos || end <= 4)
    return {.facts = {}, .error = Error::New("SKILL.md doesn't start with its front matter")};
  std::string_view front = text.substr(4, end - 4);
  // One space after the colon is optional and dropped: "license:MIT" and "license: MIT" both give
  // "MIT".
  static const std::regex kTop(R"(^([a-z-]+): ?(.*)$)");
  // A nested value needs exactly two spaces of indent and double quotes, which stay out of the
  // capture. The key it is nested under isn't looked at.
  static const std::regex kNested(R"re(^  ([a-z-]+): "(.*)"$)re");
  Facts f;
  size_t i = 0;
  // On the last line nl is front.size(), so i ends at size + 1 and the loop stops.
  while (i <= front.size()) {
    size_t nl = front.find('\n', i);
    if (nl == std::string_view::npos) nl = front.size();
    std::string line(front.substr(i, nl - i));
    i = nl + 1;
    std::smatch m;
    if (std::regex_match(line, m, kTop)) {
      if (m[1] == "name") f.name = m[2];
      if (m[1] == "license") f.license = m[2];
    } else if (std::regex_match(line, m, kNested)) {
      if (m[1] == "min-cli") f.min_cli = m[2];
      if (m[1] == "version") f.version = m[2];
    }
  }
  Result<std::string> hash = TreeHash(tree);
  if (!hash) return {.facts = f, .error = hash.error()};
  f.tree = *hash;
  return {.facts = f, .error = std::nullopt};
}

std::optional<Release> ReleaseLine(std::string_view line) {
  line = trim(line);
  if (line.empty() || line.starts_with('#')) return std::nullopt;
  std::vector<std::string_view> f = fields(line);
  // The short form: "2.0.0 aa" becomes {"korvel", "2.0.0", "aa"}.
  if (f.size() == 2) return Release{"korvel", std::string(f[0]), std::string(f[1])};
  if (f.size() == 3) return Release{std::string(f[0]), std::string(f[1]), std::string(f[2])};
  return std::nullopt;
}

std::string_view ReleaseList() {
  for (const EmbeddedFile& f : carried::releases::Files())
    if (f.name == "RELEASES") return f.bytes;
  return {};
}

// Position decides, not the version number: a later line replaces an earlier one even if its
// version is lower. Lines that ReleaseLine refuses are skipped without an error.
Release CurrentIn(std::string_view list, std::string_view name) {
  Release last;
  size_t i = 0;
  while (i < list.size()) {
    size_t nl = list.find('\n', i);
    if (nl == std::string_view::npos) nl = list.size();
    std::optional<Release> r = ReleaseLine(list.substr(i, nl - i));
    if (r && r->skill == name) last = *r;
    i = nl + 1;
  }
  return last;
}

Release CurrentOf(std::string_view name) { return CurrentIn(ReleaseList(), name); }
Release Current() { return CurrentOf("korvel"); }

// The words say "Korvel" and "--for it" outright and don't use f.name, so they fit the "korvel"
// skill alone.
std::string ShowText(const Facts& f) {
  return fmt::format(
      "Korvel skill {} (tree {}), for the Korvel CLI {} or later.\nLicense: {}\n"
      "To get it: korvel skill export --out <folder> --for it\n",
      f.version, f.tree, f.min_cli, f.license);
}

ShowOutput RunShow(bool json) {
  FactsResult f = FactsOf(Files());
  // Facts that FactsOf returns beside an error are dropped here: on failure `out` stays empty.
  if (f.error) return {.out = {}, .error = Error::Prefix("the skill this CLI carries", *f.error)};
  return {.out = json ? json::Marshal(f.facts) + "\n" : ShowText(f.facts), .error = std::nullopt};
}

}  // namespace korvel::skill
