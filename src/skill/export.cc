/*
 * Picks a skill by audience, writes its files into a folder and checks the result by hash.
 * RunExport drives the command: it settles the audience, asking the role callback only for "auto",
 * finds the skill's tree and facts, then calls ExportSkill and CheckExported. ExportSkill passes
 * SkillTarget before it changes the disk, writes under temporary names, renames them, and last
 * unlinks what an earlier skill left over. Errors travel up as Result or Status, and RunExport
 * turns them into text and a code.
 */
#include "skill/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>

#include "base/file.h"
#include "base/gotext.h"
#include "base/json.h"
#include "base/role.h"

namespace korvel::skill {

const Error kErrSkillExport = NewError("skill export");

namespace export_impl {

namespace fs = std::filesystem;

// Lowers only a leading ASCII capital, so "Not a directory" reads "not a directory" after a colon.
std::string reasonOf(int errnum) {
  std::string r = std::error_code(errnum, std::generic_category()).message();
  if (!r.empty() && r[0] >= 'A' && r[0] <= 'Z') r[0] += 'a' - 'A';
  return r;
}

// The sentinel gives both the text's prefix and the wrapped error that RunExport looks for to
// answer "refused".
Error refusal(std::string_view what) {
  return Error::Wrapped(fmt::format("{}: {}", kErrSkillExport.text(), what), kErrSkillExport);
}

// The on-disk name of a skill path inside dir.
std::string onDisk(const std::string& dir, const std::string& path) {
  return (fs::path(dir) / fs::path(path)).make_preferred().string();
}

// Makes dir and its missing parents, each with mode 0755.
Status mkdirAll(const std::string& dir) {
  fs::path p;
  for (const fs::path& part : fs::path(dir)) {
    p /= part;
    if (part.empty()) continue;  // a trailing separator
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    // Saved at once, because is_directory below may change errno.
    int errnum = errno;
    std::error_code ec;
    // is_directory follows links, so a parent may be a link to a folder; a file in the way is
    // reported as the mkdir failure.
    if (errnum == EEXIST && fs::is_directory(p, ec)) continue;
    return Fail(SysFail("mkdir", p.string(), errnum));
  }
  return Ok();
}

// Results are ignored: the callers already hold the error they will return.
void removeAll(const std::vector<std::string>& names) {
  for (const std::string& n : names) ::unlink(n.c_str());
}

}  // namespace export_impl

using namespace export_impl;

Result<std::vector<std::string>> SkillTarget(const std::string& dir, bool force) {
  std::error_code ec;
  // The link itself is looked at, so a link to a folder is refused below as not a folder.
  fs::file_status st = fs::symlink_status(dir, ec);
  // A missing folder is no error, since ExportSkill makes it. A parent that is a file gives
  // ENOTDIR and ends here, without kErrSkillExport.
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Fail(fmt::format("lstat {}: {}", dir, reasonOf(ec.value())));
  if (!fs::exists(st)) return std::vector<std::string>{};
  if (!fs::is_directory(st))
    return Fail(refusal(fmt::format("{} is not a folder: not touched", dir)));
  std::unique_ptr<FileTree> tree = FolderTree(dir);
  std::vector<FileTree::Entry> entries = KORVEL_TRY(tree->Walk());
  if (entries.empty()) return std::vector<std::string>{};
  if (!force)
    return Fail(refusal(
        fmt::format("{} is not empty: not touched (--force replaces a skill already there)", dir)));
  std::string extra;
  // The walk lists folders too, and "references" is the one folder a skill has; "references/old"
  // or even a folder called "references/start.md" stops the export.
  for (const FileTree::Entry& e : entries) {
    if (e.kind == FileTree::Kind::kFolder && e.path != "references") {
      extra = e.path;
      break;
    }
  }
  // On success these are the names ExportSkill may later unlink. If Paths fails, its text is the
  // reason given, even when a folder was found as well.
  Result<std::vector<std::string>> paths = Paths(*tree);
  if (paths && extra.empty()) return paths;
  std::string why = paths ? extra : paths.error().text();
  return Fail(refusal(fmt::format("{} holds more than a skill ({}): not touched", dir, why)));
}

Status WriteNew(const std::string& path, std::string_view bytes) {
  // O_EXCL makes open fail on an existing name instead of truncating it; the umask may narrow
  // 0644.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(SysFail("open", path, errno));
  std::vector<Error> errs;
  if (Status wrote = WriteAll(fd, path, bytes); !wrote) errs.push_back(wrote.error());
  // close can report a write error that came late, so it counts as a failure even after a good
  // WriteAll.
  if (::close(fd) != 0) errs.push_back(SysFail("close", path, errno));
  if (errs.empty()) return Ok();
  if (errs.size() == 1) return Fail(errs[0]);
  return Fail(Error::Join(std::move(errs)));
}

Result<size_t> ExportSkill(const FileTree& tree, const std::string& dir, bool force) {
  // Both checks come before the first mkdir, so a refusal leaves the disk as it was.
  std::vector<std::string> paths = KORVEL_TRY(Paths(tree));
  std::vector<std::string> before = KORVEL_TRY(SkillTarget(dir, force));
  KORVEL_TRY(mkdirAll(dir));
  // Guides get their temporary files inside this folder, so it must exist before the loop.
  KORVEL_TRY(mkdirAll(onDisk(dir, "references")));
  // Every file goes to a temporary name first: a failure while writing
  // leaves the skill already there as it was.
  std::vector<std::string> temps;
  for (const std::string& p : paths) {
    Result<std::string> bytes = tree.Read(p);
    Status st = bytes ? WriteNew(onDisk(dir, p) + ".tmp", *bytes) : Status(Fail(bytes.error()));
    if (!st) {
      removeAll(temps);
      return Fail(st.error());
    }
    temps.push_back(onDisk(dir, p) + ".tmp");
  }
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string final_name = onDisk(dir, paths[i]);
    // The temporary name is in the same folder as the final one, so rename replaces the old file
    // in one step.
    if (::rename(temps[i].c_str(), final_name.c_str()) != 0) {
      int errnum = errno;
      // Names before i have already been renamed, so the clean-up starts at i.
      removeAll(std::vector<std::string>(temps.begin() + static_cast<ptrdiff_t>(i), temps.end()));
      return Fail(
          Error::New(fmt::format("rename {} {}: {}", temps[i], final_name, reasonOf(errnum))));
    }
  }
  // Files that both skills have were just replaced and must not be unlinked; only names missing
  // from the new tree go.
  std::set<std::string> written(paths.begin(), paths.end());
  for (const std::string& p : before) {
    if (written.contains(p)) continue;
    std::string name = onDisk(dir, p);
    // ENOENT passes, as the file is gone either way.
    if (::unlink(name.c_str()) != 0 && errno != ENOENT) return Fail(SysFail("remove", name, errno));
  }
  return paths.size();
}

Status CheckExported(const std::string& dir, std::string_view want) {
  std::string got = KORVEL_TRY(TreeHash(*FolderTree(dir)));
  if (got != want)
    return Fail(fmt::format("{} holds tree {} after the export, not {}", dir, got, want));
  return Ok();
}

Result<std::string> HighestRole(std::string_view result) {
  boost::json::value v = KORVEL_TRY(json::Parse(result));
  // Roles of all orgs are pooled. Missing or mistyped members are skipped; only text that
  // json::Parse rejects is an error.
  std::set<std::string> held;
  const boost::json::object* top = v.if_object();
  const boost::json::value* orgs = top ? top->if_contains("orgs") : nullptr;
  if (orgs && orgs->is_array())
    for (const boost::json::value& o : orgs->get_array()) {
      const boost::json::value* roles =
          o.is_object() ? o.get_object().if_contains("roles") : nullptr;
      if (!roles || !roles->is_array()) continue;
      for (const boost::json::value& r : roles->get_array())
        if (r.is_string()) held.insert(std::string(r.get_string()));
    }
  // Listed from highest to lowest, so the first one held wins: {requester, tech} gives "tech".
  // Other names are ignored.
  for (std::string_view r : {"owner", "admin", "tech", "requester", "viewer"})
    if (held.contains(std::string(r))) return std::string(r);
  return std::string();
}

Result<std::string> SkillRole(const Context& ctx, std::string_view profile_path,
                              const std::function<Result<Signin>(std::string_view)>& open) {
  if (profile_path.empty()) return Fail("no sign-in on this computer");
  Signin s = KORVEL_TRY(open(profile_path));
  Context call_ctx = ctx.WithTimeout(std::chrono::seconds(30));
  // A failed call returns here; an answer that came back but isn't ok is handled on the next line.
  MeShow answer = KORVEL_TRY(s.me_show(call_ctx, s.org));
  if (!answer.ok) return Fail("me show: " + answer.error);
  return HighestRole(answer.result);
}

std::string SkillAudienceOf(std::string_view role) {
  // A viewer gets "it" too. RunExport refuses an empty role before it calls this.
  return FindEnum<Role>(role) == Role::kRequester ? "requester" : "it";
}

ExportAnswer RunExport(const Context& ctx, const ExportRequest& req) {
  auto fail = [](std::string text, std::string code) {
    return ExportAnswer{.error = std::move(text), .code = std::move(code)};
  };
  // Usage faults are answered first, before the role is asked or the disk is touched.
  if (!req.rest.empty())
    return fail(fmt::format("unexpected {}: the folder goes with --out", Quote(req.rest[0])),
                "error");
  if (req.out.empty()) return fail("--out <folder> is required", "error");
  std::string audience = req.for_audience;
  if (audience == "auto") {
    Result<std::string> role = req.role ? req.role(ctx) : Fail("no sign-in on this computer");
    if (!role)
      return fail("--for auto couldn't read your role (" + role.error().text() +
                      "): say --for it or --for requester",
                  "refused");
    if (role->empty())
      return fail(
          "--for auto found no role for this sign-in in any org: say --for it or --for requester",
          "refused");
    audience = SkillAudienceOf(*role);
  }
  // An unknown --for word is caught here, since only "auto" was replaced above.
  std::optional<Skill> skill = ForAudience(audience);
  if (!skill)
    return fail(fmt::format("--for is it, requester or auto, not {}", Quote(req.for_audience)),
                "error");
  Result<const FileTree*> tree = FilesOf(skill->Name);
  if (!tree) return fail(tree.error().text(), "error");
  // Taken before writing: this tree hash is what the finished folder must match.
  FactsResult facts = FactsOf(**tree);
  if (facts.error) return fail("the skill this CLI carries: " + facts.error->text(), "error");
  Result<size_t> n = ExportSkill(**tree, req.out, req.force);
  // Only a refusal of the folder is "refused"; a failed mkdir, write or rename is "error".
  if (!n) return fail(n.error().text(), Is(n.error(), kErrSkillExport) ? "refused" : "error");
  Status checked = CheckExported(req.out, facts.facts.tree);
  if (!checked) return fail(checked.error().text(), "error");
  return ExportAnswer{.ok = true,
                      .result = {.files = *n,
                                 .out = req.out,
                                 .skill = skill->Name,
                                 .tree = facts.facts.tree,
                                 .version = facts.facts.version}};
}

}  // namespace korvel::skill
