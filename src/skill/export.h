// Writing a carried skill into a folder for an AI tool to load, and picking
// the skill by the signed-in person's roles. Only a folder that is missing,
// empty, or (with force) holds nothing but a skill's own files is ever
// written; a refusal of the folder wraps kErrSkillExport, so a caller can tell
// it from a failure.
#pragma once

#include <boost/describe.hpp>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "skill/skill.h"

namespace korvel::skill {

// "skill export": wrapped by every refusal of the target folder.
extern const Error kErrSkillExport;

// The skill files already in `dir` (none when it is missing or empty), or
// the refusal to touch it.
Result<std::vector<std::string>> SkillTarget(const std::string& dir, bool force);
// Creates `path` (it must not exist yet, mode 0644) holding `bytes`.
Status WriteNew(const std::string& path, std::string_view bytes);
// Writes the tree's skill files into dir and removes an earlier skill's
// files that the tree lacks; returns the number of files written.
Result<size_t> ExportSkill(const FileTree& tree, const std::string& dir, bool force);
// The folder's tree hash as it now stands must be `want`.
Status CheckExported(const std::string& dir, std::string_view want);

// What "me show" answered for the skill's role: whether it was ok, its
// error text, and its result as JSON text.
struct MeShow {
  bool ok = false;
  std::string error;
  std::string result;
};
// The sign-in a command made from a profile: its org, and the call of
// "me show" through its admin client.
struct Signin {
  std::string org;
  std::function<Result<MeShow>(const Context&, std::string_view org)> me_show;
};
// The highest of owner, admin, tech, requester, viewer among the roles of
// every org in a "me show" result ({orgs: [{roles: [...]}]}); "" for none.
Result<std::string> HighestRole(std::string_view result);
// The highest role of the sign-in at profile_path ("" for none): open
// turns the path into a sign-in (loading the profile), then "me show" is
// asked within 30 seconds.
Result<std::string> SkillRole(const Context& ctx, std::string_view profile_path,
                              const std::function<Result<Signin>(std::string_view)>& open);
// The audience a role picks: "requester" for a Requester, "it" for any
// other role.
std::string SkillAudienceOf(std::string_view role);

// `korvel skill export` once its flags are parsed: the words left after the
// flags, --out, --for, --force, and the role of this sign-in (SkillRole over
// the chosen profile), asked only for --for auto.
struct ExportRequest {
  std::vector<std::string> rest;
  std::string out;
  std::string for_audience = "auto";
  bool force = false;
  std::function<Result<std::string>(const Context&)> role;
};
// What an export wrote. JSON keys as the answer's result.
struct ExportResult {
  size_t files = 0;
  std::string out;
  std::string skill;
  std::string tree;
  std::string version;
  bool operator==(const ExportResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(ExportResult, (), (files, out, skill, tree, version))
// The command's answer: ok with its result, or the error with its code
// ("refused" for a refusal of the folder or of --for auto, "error" for a
// usage fault or a failure).
struct ExportAnswer {
  bool ok = false;
  ExportResult result;
  std::string error;
  std::string code;
};
ExportAnswer RunExport(const Context& ctx, const ExportRequest& req);

}  // namespace korvel::skill

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::skill::ExportResult);
