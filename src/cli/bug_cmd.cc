/*
 * Writes the bug report guide, collects a report into a local folder, and prepares a finished
 * report for sending. runBug picks the subcommand by its first word and passes on the rest.
 * runBugCollect reads the draft with readDraft, fills the collect options, and lets the bugreport
 * library collect and write the files; it then prints a summary as text or JSON. submitReport
 * stands apart from that path: it checks a report, compacts it and applies the size limit to the
 * result.
 */
#include "cli/bug_cmd.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "base/context.h"
#include "base/file.h"
#include "base/json.h"
#include "base/timefmt.h"
#include "bugreport/collect.h"
#include "bugreport/guide.h"
#include "cli/answer.h"
#include "cli/cli.h"
#include "cli/describe.h"
#include "cliprofile/profile.h"
#include "redact/redact.h"

namespace korvel::cli {
namespace bug_cmd {

// The size test keeps begin() + 1 from being formed on an empty list.
Words rest(const Words& w) { return w.size() <= 1 ? Words{} : Words(w.begin() + 1, w.end()); }

// Closes the descriptor on every return path. Don't copy one: both copies would close the same
// number.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The text with the white space outside strings removed; the caller has
// checked that it is JSON.
std::string compact(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // escaped covers just the one character after a backslash, so in "a\" b" the inner quote doesn't
  // end the string and the blank after it is kept.
  bool in_string = false, escaped = false;
  for (char ch : text) {
    if (in_string) {
      out += ch;
      if (escaped) {
        escaped = false;
      } else if (ch == '\\') {
        escaped = true;
      } else if (ch == '"') {
        in_string = false;
      }
      continue;
    }
    // These four are all the white space JSON allows between tokens.
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') continue;
    if (ch == '"') in_string = true;
    out += ch;
  }
  return out;
}

}  // namespace bug_cmd

int runBug(const Words& args, std::FILE* out, std::FILE* err) {
  if (!args.empty() && args[0] == "guide") return runBugGuide(bug_cmd::rest(args), out, err);
  if (!args.empty() && args[0] == "collect") return runBugCollect(bug_cmd::rest(args), out, err);
  // The dispatcher sends only these two verbs here.
  return notInBuild(out, "bug " + (args.empty() ? std::string() : args[0]));
}

int runBugGuide(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel bug guide", err);
  bool as_json = false;
  fs->Bool("json", &as_json, "the guide as JSON (korvel.bugguide.v1) in the {ok,result} envelope");
  if (!fs->ParseFlagsOnly(args)) return 1;
  // The guide is one object with two forms: Words() gives the text and Marshal the JSON, so both
  // show the same content.
  bugreport::Guide g = bugreport::TheGuide();
  if (!as_json) {
    std::fputs(g.Words().c_str(), out);
    return 0;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("result");
  w.Raw(json::Marshal(g));
  w.EndObject();
  emitRaw(out, w.str());
  return 0;
}

int runBugCollect(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel bug collect", err);
  std::string draft, agent, unmask, dir, profile = env("KORVEL_PROFILE");
  bool device = false, as_json = false;
  fs->String("draft", &draft,
             "the person's report, the `korvel bug guide` template filled in (required)");
  fs->Bool("device", &device,
           "also collect this computer's agent diagnostics (`korvel tech diag --json`, run by its "
           "installed path)");
  fs->String("agent-exe", &agent,
             "the agent's exe, an absolute path, when it isn't installed in the usual place");
  fs->String("unmask", &unmask,
             "kinds to leave as they are: host, ip, user, org, mac (secrets are always removed)");
  fs->String("out", &dir, "the folder to write (default ./korvel-bug-<UTC time>/)");
  fs->String("profile", &profile,
             "a network profile, read from its file only: its org handle and sign-in name are "
             "masked too");
  fs->Bool("json", &as_json, "the summary as JSON in the {ok,result} envelope");
  // Parse is used here, not ParseFlagsOnly as in the guide, so that leftover words reach the check
  // below and get the full usage.
  if (!fs->Parse(args)) return 1;
  // Words left after the flags would hide every flag after them, --out or
  // --unmask among them: refused with the usage, as a missing draft is.
  if (draft.empty() || !fs->Args().empty())
    return failAnswer(out,
                      "usage: korvel bug collect --draft <report.md> [--device] [--agent-exe "
                      "<path>] [--unmask <kinds>] [--out <dir>] [--json] (korvel bug guide shows "
                      "the template)",
                      as_json);
  // The draft, the kinds and the profile are all checked before Collect runs, so a bad argument
  // leaves no folder behind.
  auto text = readDraft(draft);
  if (!text) return failAnswer(out, text.error().text(), as_json);
  auto kinds = redact::ParseKinds(unmask);
  if (!kinds) return failAnswer(out, kinds.error().text(), as_json);
  bugreport::CollectOptions opts;
  opts.draft = *text;
  opts.with_device = device;
  opts.agent_exe = agent;
  opts.unmask = *kinds;
  opts.versions.cli = buildVersion();
  // Cut to whole seconds and kept in opts, so the default folder name carries the same time that
  // Collect is given.
  opts.now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // A profile is optional here. One that is named, by flag or environment, but can't be loaded
  // stops the run; going on would leave its names unmasked.
  if (!profile.empty()) {
    // The profile file only: the org handle and sign-in name are masked too.
    auto p = cliprofile::Load(profile);
    if (!p) return failAnswer(out, "--profile: " + p.error().text(), as_json);
    // An empty handle is left out, as there is nothing in it to mask.
    if (!p->Org.empty()) opts.known["org"].push_back(p->Org);
    if (!p->Ident.empty()) opts.known["user"].push_back(p->Ident);
  }
  auto c = bugreport::Collect(Context::Background(), opts);
  if (!c) return failAnswer(out, c.error().text(), as_json);
  if (dir.empty()) {
    std::time_t t = std::chrono::system_clock::to_time_t(opts.now);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    // The name takes 27 characters: 11 for the prefix, 8 for the day, the T, 6 for the time and
    // the Z. With the closing zero that is 28, so it fits.
    char buf[32];
    std::strftime(buf, sizeof buf, "korvel-bug-%Y%m%dT%H%M%SZ", &tm);
    dir = buf;
  }
  auto files = bugreport::WriteReport(dir, *c);
  if (!files) return failAnswer(out, files.error().text(), as_json);
  // Refers into c, which has to stay alive until the summary is printed.
  const bugreport::Report& r = *c->report;
  if (!as_json) {
    std::fprintf(out, "Wrote %s/ (%s). Nothing has been sent.\n", dir.c_str(),
                 fmt::format("{}", fmt::join(*files, ", ")).c_str());
    std::fprintf(out, "Size: %lld of %zu bytes. Removed: %s. Masked: %s. Pre-filter hits: %s.\n",
                 static_cast<long long>(r.bytes), bugreport::kMaxReportBytes,
                 bugreport::Counts(r.redaction.removed).c_str(),
                 bugreport::Counts(r.redaction.masked).c_str(),
                 bugreport::Counts(r.prefilter.hits).c_str());
    for (const std::string& n : c->notes) std::fprintf(out, "Note: %s\n", n.c_str());
    return 0;
  }
  json::Writer w;
  w.BeginObject();
  w.Key("ok");
  w.Bool(true);
  w.Key("result");
  w.BeginObject();
  w.Key("folder");
  w.String(dir);
  w.Key("files");
  w.Raw(json::Marshal(*files));
  w.Key("bytes");
  w.Int(r.bytes);
  w.Key("removed");
  w.Raw(json::Marshal(r.redaction.removed));
  w.Key("masked");
  w.Raw(json::Marshal(r.redaction.masked));
  w.Key("prefilter");
  w.Raw(json::Marshal(r.prefilter));
  w.Key("notes");
  w.Raw(json::Marshal(c->notes));
  w.Key("needs_admin");
  // Only the JSON summary carries this field; the text form above leaves it out.
  w.Bool(c->needs_admin);
  w.EndObject();
  w.EndObject();
  emitRaw(out, w.str());
  return 0;
}

Result<std::string> readDraft(const std::string& path) {
  bug_cmd::Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Fail("the draft: " + SysFail("open", path, errno).text());
  // One byte past the limit tells an over-size draft from one that fits.
  std::string buf(kMaxDraft + 1, '\0');
  size_t got = 0;
  // A single read may return less than asked, so the loop goes on until the end of the file or a
  // full buffer.
  while (got < buf.size()) {
    ssize_t n = ::read(f.fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      // A signal interrupted the call before any data came, so it is simply repeated.
      if (errno == EINTR) continue;
      return Fail("the draft: " + SysFail("read", path, errno).text());
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // A full buffer means at least 1048577 bytes. The real size isn't known, so the message names
  // just the limit.
  if (got > kMaxDraft)
    return Fail(
        fmt::format("the draft is over {} bytes: it should be the template, filled in", kMaxDraft));
  // Cuts off the zero bytes that the file didn't fill; an empty file gives an empty draft, not an
  // error.
  buf.resize(got);
  return buf;
}

Result<std::string> submitReport(std::string_view report) {
  // Has to come first, because compact tracks strings by their quotes and relies on valid JSON.
  if (!json::Parse(report)) return Fail("--report must be JSON (@report.json)");
  std::string c = bug_cmd::compact(report);
  // The limit applies to the compacted text. An indented report of 50000 bytes passes if at least
  // 6352 of them are white space between tokens, leaving 43648.
  if (c.size() > kReportBudget)
    return Fail(fmt::format(
        "--report is {} bytes, over the {} a report may take: run korvel bug collect again (it "
        "trims the logs to fit)",
        c.size(), kReportBudget));
  return c;
}

}  // namespace korvel::cli
