/*
 * Turns an invite link, and the answer to a join or sign-up, into the lines a person reads on err.
 * joinCard works from the link alone and speaks of the join as still to come; joinSummary and
 * newOrgSummary read the result's JSON afterwards. A member that is missing or of the wrong type
 * reads as empty text and picks a fallback wording instead of failing. The branches return early,
 * so their order decides which wording wins and keeps a summary to at most one "Next:" line.
 */
#include "cli/joincard.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "base/admin_device_state.h"
#include "cli/describe.h"
#include "cliprofile/join.h"

namespace korvel::cli {
namespace joincard {

constexpr std::string_view kProveNote =
    "if it can't prove its keys, or the org requires a TPM proof it can't give, an Admin approves "
    "it";

void put(std::FILE* f, std::string_view s) { std::fwrite(s.data(), 1, s.size(), f); }
void line(std::FILE* f, std::string_view s) { put(f, std::string(s) + "\n"); }

// Raises only a lowercase ASCII first letter, so "viewer" shows as "Viewer"; empty text stays
// empty.
std::string shown(std::string role) {
  if (!role.empty() && role[0] >= 'a' && role[0] <= 'z') role[0] = char(role[0] - 'a' + 'A');
  return role;
}

// A text member of an object's JSON, "" when missing or not a text.
std::string text(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto* m = v.as_object().if_contains(key);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

// Text that doesn't parse becomes a JSON null, which text() reads as "", so a malformed answer
// still gets a summary.
boost::json::value parsed(const json::RawJson& raw) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(raw.text, ec);
  return ec ? boost::json::value() : v;
}

std::string first8(const std::string& kid) { return kid.substr(0, 8); }

// Prints nothing when the state is absent or is neither pending nor approved.
void adminStateLine(std::FILE* err, std::optional<AdminDeviceStatus> state) {
  if (state == AdminDeviceStatus::kPending)
    line(err,
         "  this computer's console key waits for an Admin: until then the org opens read-only");
  if (state == AdminDeviceStatus::kApproved)
    line(err, "  ✓ this computer approved for the console");
}

}  // namespace joincard

bool joinTunnels(bool noTech) {
  // The caller's opt-out wins before the disk is looked at; otherwise the agent's executable must
  // have a known path and exist there.
  if (noTech) return false;
  std::string exe = cliprofile::InstalledAgentExe();
  struct stat st {};
  return !exe.empty() && ::stat(exe.c_str(), &st) == 0;
}

void joinCard(std::FILE* err, const std::string& deviceName, bool tunnels,
              const protocol::InviteLink& link) {
  using namespace joincard;
  // Without a role in the link there is nothing to state, so no card is printed at all.
  if (!link.Role) return;
  put(err, fmt::format("  as          {}{}\n", shown(Text(*link.Role)),
                       link.Name.empty() ? "" : " · " + link.Name));
  // A viewer's card ends at the role line and says nothing of approving this computer.
  if (*link.Role == Role::kViewer) return;
  std::string name = deviceName.empty() ? "this computer" : deviceName;
  if (*link.Role == Role::kRequester) {
    // Approval on joining needs both the link's Approve and a computer that can file a tunnel key;
    // with either one missing, an Admin approves. Neither wording promises a requester tunnels.
    if (link.Approve && tunnels) {
      put(err, fmt::format("  this computer  {}: approved for the console when you join\n"
                           "                 ({})\n",
                           name, kProveNote));
    } else {
      put(err, fmt::format("  this computer  {}: an Admin approves it for the console\n", name));
    }
    return;
  }
  // Checked before Approve: without tunnels an Admin has to approve even when the link carries
  // Approve.
  if (!tunnels) {
    put(err, fmt::format(
                 "  this computer  {}: an Admin approves it for the console (tunnels need Korvel "
                 "Agent)\n",
                 name));
  } else if (link.Approve) {
    put(err, fmt::format("  this computer  {}: approved for the console and tunnels when you join\n"
                         "                 ({})\n",
                         name, kProveNote));
  } else {
    put(err, fmt::format("  this computer  {}: an Admin approves it for the console and tunnels\n",
                         name));
  }
}

// Asks the client's own verb table, so the summaries suggest tech commands only where that verb
// exists.
bool clientRegistersTech() { return lookupVerb("tech", "register") != nullptr; }

void joinSummary(std::FILE* err, const protocol::InviteLink& link,
                 const cliprofile::SignupResult& r, bool techRegister) {
  using namespace joincard;
  boost::json::value v = parsed(r.Resp.result);
  std::string role = text(v, "role");
  // The role in the answer wins; the link's role only fills a gap.
  if (role.empty()) role = TextOrEmpty(link.Role);
  line(err, "  ✓ passkey saved   ✓ joined" + (role.empty() ? "" : " as " + shown(role)));
  std::string handle = text(v, "handle");
  // This placeholder goes into the printed commands, so they keep their shape when the answer has
  // no handle.
  if (handle.empty()) handle = "<your org's handle>";
  const std::string admin_text = text(v, "admin_device_state");
  std::optional<AdminDeviceStatus> admin = FindEnum<AdminDeviceStatus>(admin_text);
  // A device named without any state counts as pending. State text that is present but not
  // recognised isn't turned into pending.
  if (admin_text.empty() && !text(v, "admin_device").empty()) admin = AdminDeviceStatus::kPending;
  std::string tech = text(v, "tech_device_state");
  // A client without tech registration names no step of it, nor the tech
  // mint: what it runs next is a login once the console key is approved,
  // or nothing.
  auto loginNext = [&] {
    if (admin == AdminDeviceStatus::kPending) line(err, "Next: once it's approved, korvel login");
  };
  const cliprofile::JoinTechResult& t = r.Tech;
  // A key id here means the tech key took part in the join, so the skipped reasons below are
  // looked at only when it is empty.
  if (!t.kid.empty()) {
    // Both keys must be approved for the short ending. With the console key approved and tech
    // "pending", for example, the computer is still reported as waiting.
    if (admin == AdminDeviceStatus::kApproved && tech == "approved") {
      put(err, fmt::format("  ✓ this computer approved (key {}…)\n", first8(t.kid)));
      if (techRegister)
        put(err, fmt::format("Next: korvel tech mint --org {} (connects this computer; 1 Hello)\n",
                             handle));
      return;
    }
    std::string note = text(v, "fallback");
    // The answer's own fallback text is preferred. The local note is used only when there is also
    // no tech state, which is read as the console key having been filed alone.
    if (note.empty() && tech.empty())
      note = techRegister ? "this control files this computer's console key alone; korvel tech "
                            "register adds the tunnel key"
                          : "this control files this computer's console key alone";
    line(err, fmt::format("  this computer waits for an Admin to approve it (key {}…){}",
                          first8(t.kid), note.empty() ? "" : ": " + note));
    if (!techRegister) return loginNext();
    // Any tech state means the tunnel key is already on file, so only the mint is left after
    // approval; an empty one means registration has to come first.
    if (!tech.empty()) {
      put(err,
          fmt::format("Next: once an Admin approves this computer, korvel tech mint --org {} (1 "
                      "Hello)\n",
                      handle));
    } else {
      put(err,
          fmt::format("Next: korvel tech register --org {} (1 Hello), then an Admin approves this "
                      "computer\n",
                      handle));
    }
    return;
  }
  if (t.skipped == "no_agent") {
    line(err, "  this computer has no Korvel Agent: you joined with the console key alone");
    adminStateLine(err, admin);
    if (!techRegister) return loginNext();
    put(err,
        fmt::format("Next: install Korvel Agent, then korvel tech register --org {} (1 Hello)\n",
                    handle));
    return;
  }
  if (t.skipped == "error") {
    put(err, fmt::format("  the Korvel service couldn't vouch for this computer ({}): you joined "
                         "with the console key alone\n",
                         t.reason));
    adminStateLine(err, admin);
    if (!techRegister) return loginNext();
    put(err, fmt::format("Next: korvel tech register --org {} (1 Hello)\n", handle));
    return;
  }
  // Reached with no tech key and neither of the two skip reasons above. Only a pending console key
  // gets a waiting line; an approved or unknown state goes straight to the tunnel hint, and
  // without techRegister nothing more is printed.
  if (admin == AdminDeviceStatus::kPending) {
    line(err,
         "  this computer waits for an Admin to approve it: until then the org opens read-only");
    if (!techRegister) return loginNext();
    put(err, fmt::format(
                 "Next: once it's approved, korvel login; for tunnels, korvel tech register --org "
                 "{} (1 Hello)\n",
                 handle));
    return;
  }
  if (techRegister)
    put(err, fmt::format("Next: for tunnels, korvel tech register --org {} (1 Hello)\n", handle));
}

std::string approvalID(const json::RawJson& value) {
  using namespace joincard;
  boost::json::value v = parsed(value);
  if (!v.is_object()) return {};
  // The nested id wins: {"approval":{"id":"a1"},"approval_id":"b2"} gives "a1". If the nested id
  // is missing, empty or not text, approval_id is used, and "" is returned when that is missing
  // too.
  if (const auto* a = v.as_object().if_contains("approval")) {
    std::string id = text(*a, "id");
    if (!id.empty()) return id;
  }
  return text(v, "approval_id");
}

void newOrgSummary(std::FILE* err, const std::string& handle, const cliprofile::SignupResult& r,
                   const PasskeyWords& words) {
  using namespace joincard;
  boost::json::value v = parsed(r.Resp.result);
  put(err, fmt::format("  ✓ passkey saved   ✓ org {} made   ✓ you are its Owner\n", handle));
  if (!text(v, "admin_device").empty()) line(err, "  ✓ this computer approved for the console");
  json::RawJson reg;
  // The register member is turned back into text because approvalID takes raw JSON and parses it
  // itself.
  if (v.is_object())
    if (const auto* m = v.as_object().if_contains("register"))
      reg = json::RawJson{boost::json::serialize(*m)};
  std::string id = approvalID(reg);
  // An approval id is the sign that the registry request exists, so the next step is to approve it
  // through org setup rather than to make it again.
  if (!id.empty()) {
    line(err, "  ✓ registry request made with the same passkey");
    put(err,
        fmt::format("Next: korvel org setup --plan <file> --approval {} (you approve {}'s registry "
                    "entry: {})\n",
                    id, handle, words.once));
    return;
  }
  // The reason is printed only if the answer gives one; with or without it, the register command
  // below is the next step.
  if (std::string why = text(v, "register_error"); !why.empty())
    put(err, fmt::format("  ! the registry request wasn't made: {}\n", why));
  put(err, fmt::format("Next: korvel org register --org {} (puts {} in the registry; your passkey "
                       "asks)\n",
                       handle, handle));
}

}  // namespace korvel::cli
