// `korvel skill show` and `korvel skill export`: the skill for AI assistants
// this CLI carries, named or written into a folder, chosen by the signed-in
// person's highest role when asked.
#pragma once

#include <cstdio>
#include <functional>
#include <string>

#include "base/context.h"
#include "cli/flagset.h"
#include "skill/export.h"

namespace korvel::cli {

// The words after "skill": "show" or "export" and their flags.
int runSkill(const Words& args, std::FILE* out, std::FILE* err);
int runSkillShow(const Words& args, std::FILE* out, std::FILE* err);
int runSkillExport(const Words& args, std::FILE* out, std::FILE* err);

// The profile at path as the role look-up needs it: its org and the "me
// show" call through its carrying admin client (the counter and session
// stored back after the call, its "korvel: " warnings on err). Tests
// replace it.
using SkillOpener = std::function<Result<skill::Signin>(std::string_view path, std::FILE* err)>;
SkillOpener& skillOpener();

// The highest role of the sign-in at profile_path ("" for none).
Result<std::string> skillRole(const Context& ctx, const std::string& profile_path, std::FILE* err);

}  // namespace korvel::cli
