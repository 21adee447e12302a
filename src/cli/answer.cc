/*
 * Prints a command's answer as JSON and turns its code into an exit status. A command fills a
 * Response, passes it to printAnswer and returns exitFor of the same Response, while failAnswer
 * does both for a plain error and gives 1. exitForCode searches the rows of exitTable, so a code
 * added there changes the exit status with no other edit.
 */
#include "cli/answer.h"

namespace korvel::cli {

void emitRaw(std::FILE* out, std::string_view compact) {
  std::string text = compact.empty() ? std::string() : json::Indent(compact, "  ");
  text += '\n';
  std::fwrite(text.data(), 1, text.size(), out);
}

void printAnswer(std::FILE* out, const Response& r, bool compact) {
  if (compact) {
    std::string text = json::Marshal(r) + "\n";
    std::fwrite(text.data(), 1, text.size(), out);
    return;
  }
  emitJSON(out, r);
}

Response errorAnswer(std::string error) {
  Response r;
  r.error = std::move(error);
  r.code = "error";
  return r;
}

int failAnswer(std::FILE* out, std::string error, bool compact) {
  printAnswer(out, errorAnswer(std::move(error)), compact);
  return 1;
}

const std::vector<exitInfo>& exitTable() {
  // Built on the first call and shared after that. Rows 0 and 1 list no codes, so the search never
  // matches them: an empty code gives 0 before the search, and an unlisted one, such as "error",
  // falls through to 1.
  static const std::vector<exitInfo> table{
      {0, "ok", {}},
      {1, "other or usage", {}},
      {2,
       "refused: the step-up was refused, the session or device is over, a request counter was "
       "refused (another process on the profile), or a check stopped it",
       {"refused", "step_up", "session_expired", "session_idle", "session_revoked",
        "device_revoked", "counter_replay", "counter_stale", "not_enabled", "secret_found"}},
      {3, "pending: an approval holds it (result names the approval)", {"pending"}},
      {4, "not found, or this CLI is older than control", {"not_found", "cli_outdated"}},
      {5, "conflict", {"conflict", "name_taken"}},
  };
  return table;
}

int exitForCode(std::string_view code) {
  if (code.empty()) return 0;
  for (const exitInfo& row : exitTable())
    for (const std::string& c : row.codes)
      if (c == code) return static_cast<int>(row.code);
  return 1;
}

int exitFor(const Response& r) {
  // A failure that names no code must not read as success to a script.
  if (!r.ok && r.code.empty()) return 1;
  // The code decides even when ok is true: an ok answer with the code "pending" gives 3.
  return exitForCode(r.code);
}

std::string_view approvalHint(std::string_view noun, std::string_view verb) {
  if (noun != "approval") return {};
  if (verb == "list")
    return "korvel: admin devices waiting for approval aren't listed here: korvel admin-device "
           "list";
  if (verb == "pairs")
    return "korvel: an admin device waiting on its own (with no tech-device request) isn't listed "
           "here: korvel admin-device list";
  return {};
}

Response unauthorized(const Response& r) {
  // Starts from a plain refusal and replaces parts for the codes handled below. For example,
  // "session_idle" keeps its code but gets the sign-in words, and "device_revoked" without an
  // error text falls back to "refused". The result of r isn't carried over.
  Response out;
  out.code = "refused";
  out.error = "unauthenticated: sign in again (korvel login)";
  if (r.code.starts_with("session_")) {
    out.code = r.code;
  } else if (r.code == "device_revoked" && !r.error.empty()) {
    out.code = r.code;
    out.error = r.error;
  } else if (r.code == "counter_replay") {
    out.code = r.code;
    out.error =
        "unauthenticated: another korvel process used this profile at the same moment: run the "
        "command again";
  } else if (r.code == "counter_stale") {
    out.code = r.code;
    out.error =
        "unauthenticated: this request waited while later ones from this profile went through: "
        "run the command again";
  }
  return out;
}

}  // namespace korvel::cli
