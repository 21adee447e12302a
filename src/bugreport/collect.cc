/*
 * Turns a draft into a report and writes it to a folder for the person to read. Collect parses the
 * draft, may ask the device agent for diagnostics through RunAgentDiag, and hands everything to
 * Build. Missing diagnostics don't fail the collection: the reason becomes a note. WriteReport
 * then takes the filled Collection, renders it with Preview and writes the three files.
 */
#include "bugreport/collect.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "bugreport/fence.h"
#include "cliprofile/agent_run.h"
#include "redact/pattern.h"

namespace korvel::bugreport {
namespace collect {

const char* kOS = "linux/amd64";  // the system and processor this client is built for

// Reads the string at d[a][b]. A missing key, a level that isn't an object and a value that isn't
// a string all give "", so a caller can't tell them apart.
std::string strAt(const redact::Value& d, const char* a, const char* b) {
  const redact::Object* o = d.Obj();
  if (!o) return "";
  auto it = o->find(a);
  if (it == o->end() || !it->second.Obj()) return "";
  auto jt = it->second.Obj()->find(b);
  if (jt == it->second.Obj()->end() || !jt->second.Str()) return "";
  return *jt->second.Str();
}

Status writeFile(const std::string& path, std::string_view data) {
  // The mode passed to open applies just to a file it creates; the fchmod after it is for a file
  // that was already there.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(SysFail("open", path, errno));
  ::fchmod(fd, 0600);
  // One write may take fewer bytes than asked: if 4 of 10 go out, remove_prefix leaves 6 for the
  // next round. A call interrupted by a signal is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(SysFail("write", path, e));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(SysFail("close", path, errno));
  return {};
}

}  // namespace collect

// Gives either the diagnostics with an empty note, or no diagnostics with a note that says why.
// Collect relies on the note being empty on success.
AgentDiag RunAgentDiag(const Context& ctx, const std::string& path,
                       const std::vector<std::string>& unmask, std::chrono::milliseconds timeout) {
  if (path.empty())
    return {std::nullopt,
            "no Korvel agent is installed where this CLI looks; the report goes without device "
            "diagnostics (--agent-exe <path> names one)"};
  if (path[0] != '/')
    return {std::nullopt,
            "--agent-exe must be an absolute path; the report goes without device diagnostics"};
  // The error_code overload makes an unreadable path a plain "no" instead of an exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    return {std::nullopt,
            "no Korvel agent at " + path + "; the report goes without device diagnostics"};
  std::vector<std::string> args{"tech", "diag", "--json"};
  // The kinds travel as one comma-joined argument: a and b become "a,b".
  if (!unmask.empty()) {
    std::string k;
    for (size_t i = 0; i < unmask.size(); ++i) k += (i ? "," : "") + unmask[i];
    args.push_back("--unmask");
    args.push_back(k);
  }
  // Zero, the default in CollectOptions, means 90 seconds.
  if (timeout <= std::chrono::milliseconds(0)) timeout = std::chrono::seconds(90);
  std::optional<redact::Value> result;
  // The callback sees the output line by line and skips what isn't a JSON object, so other output
  // between the lines does no harm.
  auto end = cliprofile::RunAgent(ctx, path, args, timeout, {}, [&](std::string_view line) {
    auto v = redact::Parse(line);
    if (!v || !v->Obj()) return;
    const redact::Object& o = *v->Obj();
    auto is = [&](const char* k, std::string_view want) {
      auto it = o.find(k);
      return it != o.end() && it->second.Str() && *it->second.Str() == want;
    };
    // All three members must match. If several lines do, the last one wins.
    if (is("schema", "korvel.tech.v1") && is("kind", "result") && is("verb", "diag"))
      result = std::move(*v);
  });
  if (!end) return {std::nullopt, "the agent didn't run: " + end.error().text()};
  // Checked before result, so an answer that arrived before the time ran out is dropped as well.
  if (end->timed_out) {
    // A context that is done before its deadline was cancelled, which gets its own note; a passed
    // deadline counts as running out of time.
    if (ctx.Done() && !(ctx.Deadline() && Context::Clock::now() >= *ctx.Deadline()))
      return {std::nullopt,
              "the agent's diagnostics were stopped before they finished; the report goes "
              "without them"};
    return {std::nullopt,
            "the agent's diagnostics didn't finish in time; the report goes without them"};
  }
  // The run's own error is looked at only when no result line came, so it can't displace a result
  // that was read.
  if (!result) {
    if (end->error)
      return {std::nullopt, "the agent's answer couldn't be read (" + end->error->text() +
                                "); the report goes without device diagnostics"};
    return {std::nullopt, "the agent at " + path +
                              " gave no diagnostics (an agent older than `tech diag`?); the report "
                              "goes without them"};
  }
  const redact::Object& o = *result->Obj();
  auto ok = o.find("ok");
  // The type is tested before the value is taken: an ok holding the string "true" counts as false.
  bool is_ok = ok != o.end() && std::get_if<bool>(&ok->second.v) && std::get<bool>(ok->second.v);
  auto diag = o.find("diag");
  if (is_ok && diag != o.end() && diag->second.Obj()) {
    auto s = diag->second.Obj()->find("schema");
    if (s != diag->second.Obj()->end() && s->second.Str() && *s->second.Str() == "korvel.diag.v1")
      return {diag->second, ""};
    return {std::nullopt,
            "the agent's diagnostics are in a shape this CLI doesn't know; the report goes "
            "without them"};
  }
  // Stays as it is when the agent gives no usable code, and also when ok is true but diag isn't an
  // object.
  std::string code = "no_diag";
  // The code ends up in a note, so it must be a short lower-case word of at most 41 characters;
  // anything else is reported as no_diag.
  static const redact::detail::Pattern codeShape(R"re([a-z][a-z0-9_]{0,40})re");
  if (auto e = o.find("error"); e != o.end() && e->second.Obj()) {
    auto c = e->second.Obj()->find("code");
    if (c != e->second.Obj()->end() && c->second.Str() && codeShape.Whole(*c->second.Str()))
      code = *c->second.Str();
  }
  // Must be exactly kAdminNote, since Collect compares the text to set needs_admin.
  if (code == "not_admin") return {std::nullopt, std::string(kAdminNote)};
  return {std::nullopt,
          "the agent refused its diagnostics (" + code + "); the report goes without them"};
}

// Fails only when the draft can't be parsed or Build fails.
Result<Collection> Collect(const Context& ctx, const CollectOptions& opts) {
  auto d = ParseDraft(opts.draft);
  if (!d) return Fail(d.error());
  Collection c;
  c.notes = opts.notes;
  BuildInput in{*d,           opts.versions, opts.os.empty() ? collect::kOS : opts.os,
                std::nullopt, opts.now,      opts.unmask,
                opts.known};
  if (opts.with_device) {
    std::string path = opts.agent_exe;
    if (path.empty()) path = cliprofile::InstalledAgentExe();
    AgentDiag a = RunAgentDiag(ctx, path, opts.unmask, opts.diag_timeout);
    if (!a.note.empty()) {
      c.notes.push_back(a.note);
      c.needs_admin = a.note == kAdminNote;
    }
    if (a.diag) {
      // The versions and the system are read here, before the diagnostics are moved into the input
      // below.
      in.versions.agent = collect::strAt(*a.diag, "agent", "version");
      in.versions.dadaze = collect::strAt(*a.diag, "agent", "dadaze_version");
      // Family "linux" and build "6.1" give "linux 6.1 amd64"; without a family the earlier value
      // stays.
      if (std::string fam = collect::strAt(*a.diag, "os", "family"); !fam.empty()) {
        std::string os = fam + " " + collect::strAt(*a.diag, "os", "build") + " amd64";
        size_t b = os.find_first_not_of(' ');
        in.os = os.substr(b, os.find_last_not_of(' ') - b + 1);
      }
      in.diag = std::move(a.diag);
    }
  }
  auto r = Build(in);
  if (!r) return Fail(r.error());
  c.report = std::move(*r);
  // A hit doesn't stop the report; it adds a note for the person.
  if (c.report->prefilter.total > 0)
    c.notes.push_back(
        "the pre-filter found text that looks like instructions to an AI or hides from people: "
        "the report will go to a person, not straight to triage");
  return c;
}

// Zero counts are left out: a=2 and b=0 give "a 2", and a map with nothing above zero gives
// "none".
std::string Counts(const std::map<std::string, int64_t>& m) {
  std::string out;
  for (const auto& [k, n] : m)
    if (n > 0) out += (out.empty() ? "" : ", ") + fmt::format("{} {}", k, n);
  return out.empty() ? "none" : out;
}

std::string Preview(Collection& c) {
  if (!c.report) return "";
  Report& r = *c.report;
  auto j = r.Marshal();
  std::string o = "Korvel bug report: the preview. NOTHING HAS BEEN SENT.\n";
  o += "This is the report as it would be sent. Show it to the person and wait for them.\n\n";
  o += fmt::format("Size: {} of {} bytes.\n", r.bytes, kMaxReportBytes);
  o += "Removed (secrets; never sent, can't be shown): " + Counts(r.redaction.removed) + ".\n";
  o += "Masked (shown as host-1, ip-1, ...; `--unmask <kinds>` shows a kind as it is): " +
       Counts(r.redaction.masked) + ".\n";
  std::string un;
  for (const auto& k : r.redaction.unmasked) un += (un.empty() ? "" : ", ") + k;
  o += "Left unmasked by request: " + (un.empty() ? std::string("none") : un) + ".\n";
  o += "Pre-filter hits (text that looks like instructions to an AI, or hides from people): " +
       Counts(r.prefilter.hits) + ".\n";
  if (!r.diag) o += "This computer's agent diagnostics: not included.\n";
  // Works on a copy, so the stored notes keep their line breaks while each one printed here stays
  // on a single line.
  for (std::string n : c.notes) {
    for (char& ch : n)
      if (ch == '\r' || ch == '\n') ch = ' ';
    o += "Note: " + Visible(n) + "\n";
  }
  o += "\n" + Fence("report.json", Visible(json::Indent(j ? *j : "", "  ")));
  return o;
}

Result<std::vector<std::string>> WriteReport(const std::string& folder, Collection& c) {
  if (!c.report) return Fail(ErrNotSealed);
  if (folder.empty()) return Fail("bugreport: WriteReport needs a folder");
  // Sealing comes before the folder is made, so a report that can't be sealed leaves nothing on
  // disk.
  auto sealed = c.report->Sealed();
  if (!sealed) return Fail(ErrNotSealed);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Fail(SysFail("mkdir", folder, ec.value()));
  ::chmod(folder.c_str(), 0700);
  // Names and texts are paired by index, so a new file needs an entry at the same place in both.
  std::vector<std::string> names{"preview.txt", "report.json", "report.md"};
  std::string texts[] = {Preview(c), *sealed, c.report->Markdown()};
  // Stops at the first failure; files already written stay in the folder.
  for (size_t i = 0; i < names.size(); ++i)
    if (Status st = collect::writeFile(folder + "/" + names[i], texts[i]); !st)
      return Fail(st.error());
  // Bare file names, without the folder.
  return names;
}

}  // namespace korvel::bugreport
