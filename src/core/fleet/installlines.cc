/*
 * Turns a release's manifest into ready-to-paste agent install commands and keeps the latest set
 * in AgentInstall, guarded by its mu. A build goes from earlyAgentRelease, which picks the
 * version, through the fetched manifest to BuildInstallLines, which checks the entries and fills
 * the templates. RunAgentInstall refreshes periodically until its context ends. Readers go through
 * AgentInstallLines, which looks up the current release again and hands out the cached set only if
 * the versions match, so a release that is halted stops being offered without waiting for a
 * refresh.
 */
#include "core/fleet/installlines.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "base/encoding.h"
#include "base/gotext.h"
#include "base/json_impl.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/semver.h"
#include "core/fleet/ladder.h"
#include "store/db/install_lines.h"
#include "store/store.h"

namespace korvel::core {
namespace installlines {

// The codecs of this namespace's records are compiled in this file.
KORVEL_JSON_LOCAL_NAMESPACE();

// The lines resource. "<v>" is the agent release; "<sha256>" / "<SHA256>" are
// the SHA-256 of get.sh / get.ps1 from that release's release-signed manifest.
// linux: a subshell so the status is get.sh's; mktemp gives a file only the
// caller can write; sudo keeps KORVEL_JOIN and KORVEL_ORG, which its
// environment reset would drop. windows: a fresh randomly named folder that
// only SYSTEM and Administrators can write, because the line may run as
// SYSTEM, whose temp folder other users can write; it ends without exiting
// so a person's window stays open. windows-rmm exits with get.ps1's code.
constexpr std::string_view kGetLines = R"lines(# Agent one-line installers.
# <v> is the agent release; <sha256> is get.sh's SHA-256 and <SHA256> get.ps1's,
# both from that release's release-signed manifest.

linux: (f=$(mktemp) && curl -fsSL --proto '=https' --tlsv1.2 --max-redirs 0 -o "$f" https://get.korvel.dev/releases/agent/<v>/get.sh && echo "<sha256>  $f" | sha256sum -c --quiet && sudo --preserve-env=KORVEL_JOIN,KORVEL_ORG sh "$f"; s=$?; rm -f "$f"; exit $s)

windows: [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor 3072; $d = Join-Path ([IO.Path]::GetTempPath()) ([guid]::NewGuid().ToString('N')); $acl = New-Object Security.AccessControl.DirectorySecurity; $acl.SetSecurityDescriptorSddlForm('D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'); [void][IO.Directory]::CreateDirectory($d, $acl); $f = Join-Path $d 'get.ps1'; Invoke-WebRequest -Uri 'https://get.korvel.dev/releases/agent/<v>/get.ps1' -OutFile $f -MaximumRedirection 0 -UseBasicParsing; if ((Get-FileHash -Algorithm SHA256 -Path $f).Hash -ne '<SHA256>') { Remove-Item -Recurse -Force $d; throw 'get.ps1: wrong hash' }; powershell -NoProfile -ExecutionPolicy Bypass -File $f; $rc = $LASTEXITCODE; Remove-Item -Recurse -Force $d

windows-rmm: [Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor 3072; $d = Join-Path ([IO.Path]::GetTempPath()) ([guid]::NewGuid().ToString('N')); $acl = New-Object Security.AccessControl.DirectorySecurity; $acl.SetSecurityDescriptorSddlForm('D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'); [void][IO.Directory]::CreateDirectory($d, $acl); $f = Join-Path $d 'get.ps1'; Invoke-WebRequest -Uri 'https://get.korvel.dev/releases/agent/<v>/get.ps1' -OutFile $f -MaximumRedirection 0 -UseBasicParsing; if ((Get-FileHash -Algorithm SHA256 -Path $f).Hash -ne '<SHA256>') { Remove-Item -Recurse -Force $d; throw 'get.ps1: wrong hash' }; powershell -NoProfile -ExecutionPolicy Bypass -File $f; $rc = $LASTEXITCODE; Remove-Item -Recurse -Force $d; exit $rc
)lines";

// An inclusive lower bound: 2.0.34 itself gets install lines, 2.0.33 doesn't.
constexpr std::string_view kMinAgent = "2.0.34";
constexpr auto kEarlyFor = std::chrono::hours(24);
constexpr auto kRefreshEvery = std::chrono::seconds(600);

std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Ends in a slash so that a file name can be appended directly. Trailing slashes on the store make
// no difference: "s" and "s//" with 2.1.0 both give "s/releases/agent/2.1.0/".
std::string folderOf(std::string_view store, std::string_view version) {
  return trimSlashes(store) + "/releases/agent/" + std::string(version) + "/";
}

// Counts occurrences that don't overlap. The needle must not be empty, because the search position
// would then never advance.
size_t count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

void replaceOnce(std::string& s, std::string_view from, std::string_view to) {
  size_t at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
}

// Changes ASCII letters alone, whatever the locale; other bytes pass through.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
  });
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](char ch) {
    return ch >= 'a' && ch <= 'z' ? static_cast<char>(ch - 'a' + 'A') : ch;
  });
  return out;
}

// A file's entry as parsed from the manifest's JSON text, still unchecked. An empty url stands for
// the default place in the release's folder.
struct Entry {
  std::string name;
  std::string sha256;
  std::string url;
};
BOOST_DESCRIBE_STRUCT(Entry, (), (name, sha256, url))

}  // namespace installlines

std::map<std::string, std::string> getLines() {
  std::map<std::string, std::string> out;
  std::string_view rest = installlines::kGetLines;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Splits at the first ": " only, because a command may contain another, as the windows line
    // does in 'get.ps1: wrong hash'.
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos) continue;
    out[std::string(line.substr(0, sep))] = std::string(line.substr(sep + 2));
  }
  return out;
}

// Accepts a name that can be appended to a folder URL as one path segment: separators, query and
// fragment marks, percent escapes, quotes and whitespace are refused, as are the dot names.
bool plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\?#%<> \t\r\n'\"")) == std::string_view::npos;
}

// Either the whole set is built or an error naming the version is returned; there is no partial
// result. The manifest's signature isn't examined here, so the caller must have checked it, as
// verifyAgentInstall does.
Result<InstallLineSet> BuildInstallLines(std::string_view store, std::string_view version,
                                         const ReleaseManifest* manifest) {
  using namespace installlines;
  auto fail = [&](std::string_view what) {
    return Fail(fmt::format("install lines: agent {}: {}", version, what));
  };
  // The version is spliced into a shell line run as root and into URLs: the
  // release form lets only digits, letters, "." and "-" reach them.
  if (!Version::ParseRelease(version)) return fail("not a plain release version");
  if (manifest == nullptr || manifest->kind != ReleaseKind::kAgent ||
      manifest->version != version) {
    return fail("not that release's agent manifest");
  }
  // The templates have the download host written into them, so lines built for another store would
  // fetch from a place its manifest doesn't describe.
  if (trimSlashes(store) != kAgentDownloadBase) {
    return fail(fmt::format("the store {} is not the one the lines name ({})", Quote(store),
                            kAgentDownloadBase));
  }
  const std::string folder = folderOf(store, version);
  std::map<std::string, InstallFile> files;
  // All four entries are required: the two scripts supply the hashes in the lines, the two
  // packages go into set.files.
  for (std::string_view key : {"get-ps1", "get-sh", "msi-windows-amd64", "deb-linux-amd64"}) {
    auto it = manifest->files.find(std::string(key));
    if (it == manifest->files.end()) return fail(fmt::format("the manifest lists no {}", key));
    Entry e;
    if (Status st = json::Unmarshal(it->second.text, &e); !st) {
      return fail(fmt::format("{}: {}", key, st.error().text()));
    }
    if (!plainFileName(e.name)) return fail(fmt::format("{}: name {}", key, Quote(e.name)));
    // Lowercased first, so the manifest may give the hash in either case; what is stored is always
    // lower case.
    std::string sum = lower(e.sha256);
    if (!IsLowerHex(sum, 64)) return fail(fmt::format("{}: sha256 {}", key, Quote(e.sha256)));
    std::string want = folder + e.name;
    std::string url = e.url.empty() ? want : e.url;
    // A url that is given must equal the derived one exactly. For get.sh of 2.1.0, a url in the
    // 2.0.9 folder is refused even though the file name matches.
    if (url != want) {
      return fail(
          fmt::format("{}: url {} is not in the release's folder ({})", key, Quote(e.url), folder));
    }
    files[std::string(key)] = InstallFile{.name = e.name, .url = url, .sha256 = sum};
  }
  const InstallFile& ps1 = files["get-ps1"];
  const InstallFile& sh = files["get-sh"];
  // The file names are fixed in the templates too, so a manifest that calls its script get-v2.sh
  // would give a line that pairs one file's URL with another's hash.
  if (ps1.url != folder + "get.ps1" || sh.url != folder + "get.sh") {
    return fail(fmt::format("the get scripts are {} and {}, not the lines' get.ps1 and get.sh",
                            ps1.name, sh.name));
  }
  std::map<std::string, std::string> lines = getLines();
  // Fills one template. An unknown key yields an empty line, which fails the placeholder count
  // instead of producing an empty command.
  auto fill = [&](std::string_view key, std::string_view placeholder,
                  std::string_view hash) -> Result<std::string> {
    std::string line = lines[std::string(key)];
    if (count(line, "<v>") != 1 || count(line, placeholder) != 1) {
      return fail(fmt::format("get-lines.txt {}: want one <v> and one {}", key, placeholder));
    }
    replaceOnce(line, "<v>", version);
    replaceOnce(line, placeholder, hash);
    // The count above is case-sensitive, so a windows line holding both <SHA256> and a stray
    // <sha256> passes it; the lowercased search catches the leftover.
    if (line.find("<v>") != std::string::npos ||
        lower(line).find("<sha256>") != std::string::npos) {
      return fail(fmt::format("get-lines.txt {}: a placeholder is left", key));
    }
    return line;
  };
  // Upper case is how Get-FileHash prints a hash, lower case how sha256sum does.
  auto windows = fill("windows", "<SHA256>", upper(ps1.sha256));
  if (!windows) return Fail(windows.error());
  auto linux_line = fill("linux", "<sha256>", sh.sha256);
  if (!linux_line) return Fail(linux_line.error());
  InstallLineSet set;
  set.version = std::string(version);
  set.windows = std::move(*windows);
  set.linux_ = std::move(*linux_line);
  set.files["windows"] = files["msi-windows-amd64"];
  set.files["linux"] = files["deb-linux-amd64"];
  return set;
}

// An empty string means that no release qualifies, which is not an error: no ladder, nothing that
// reached early in time, a version that is too old, a manifest kept elsewhere, or a halted
// release. Errors come from the database reads.
Result<std::string> earlyAgentRelease(Core& c, const Context& ctx, std::string_view store) {
  using namespace installlines;
  std::string version;
  Status st = c.DB->InInstance(ctx, [&](store::Tx& tx) -> Status {
    auto ladder = CurrentLadder(ctx, tx);
    if (!ladder) return Fail(ladder.error());
    if (!*ladder) return Ok();
    // The cutoff lies 24 hours back: at noon on Tuesday, the ladder is asked about noon on Monday.
    auto rel = (*ladder)->Reached("agent", "early", Clock(c) - kEarlyFor);
    if (!rel || VersionLess(rel->version, kMinAgent)) return Ok();
    if (rel->manifest_url != folderOf(store, rel->version) + "manifest.json") return Ok();
    auto halted =
        store::db::ReleaseHalted(ctx, tx, {.component = "agent", .version = rel->version});
    if (!halted) return Fail(halted.error());
    if (!*halted) version = rel->version;
    return Ok();
  });
  if (!st) return Fail(st.error());
  return version;
}

Result<std::optional<InstallLineSet>> verifyAgentInstall(Core& c, const Context& ctx,
                                                         std::string_view store,
                                                         const ManifestFetch& fetch) {
  auto version = earlyAgentRelease(c, ctx, store);
  if (!version) return Fail(version.error());
  // No qualifying release is a success without a set, and RebuildAgentInstall then empties the
  // cache.
  if (version->empty()) return std::optional<InstallLineSet>();
  auto m = fetch(ctx, *version);
  if (!m) {
    return Fail(Error::Wrapped(
        fmt::format("install lines: agent {}'s manifest: {}", *version, m.error().text()),
        m.error()));
  }
  // The null test must come first, since the others dereference the pointer. A verified manifest
  // signed in another role is refused as well.
  if (*m == nullptr || !(*m)->verified || (*m)->role != ReleaseKeyRole::kRelease) {
    return Fail(fmt::format("install lines: agent {}'s manifest is not release-signed", *version));
  }
  auto set = BuildInstallLines(store, *version, m->get());
  if (!set) return Fail(set.error());
  return std::optional<InstallLineSet>(std::move(*set));
}

// The build runs before mu is taken, so readers don't wait for the database or the fetch. A failed
// build leaves next empty and still replaces the cache, so older lines are dropped rather than
// served on.
Status RebuildAgentInstall(Core& c, const Context& ctx, AgentInstall& ai,
                           const ManifestFetch& fetch) {
  auto built = verifyAgentInstall(c, ctx, ai.Store, fetch);
  std::optional<InstallLineSet> next;
  if (built) next = std::move(*built);
  {
    MutexLock lock(ai.mu);
    ai.set = std::move(next);
  }
  if (!built) return Fail(built.error());
  return Ok();
}

Status RefreshAgentInstall(Core& c, const Context& ctx) {
  std::shared_ptr<AgentInstall> ai = c.AgentInstall;
  return ai->Source->Refresh(c, ctx, *ai);
}

void RunAgentInstall(Core& c, const Context& ctx) {
  Mutex mu;
  CondVar cv;
  uint64_t sub = ctx.OnCancel([&] {
    // Holding mu keeps the notification from falling between the waiter's check of ctx.Done() and
    // its wait, where it would be lost.
    MutexLock lock(mu);
    cv.NotifyAll();
  });
  while (!ctx.Done()) {
    if (Status st = RefreshAgentInstall(c, ctx); !st) {
      Logf("install lines: {} (code create carries none until a refresh succeeds)",
           st.error().text());
    }
    MutexLock lock(mu);
    auto until = std::chrono::system_clock::now() + installlines::kRefreshEvery;
    // A context deadline shortens the sleep: with four minutes left, it wakes after four, not ten.
    if (auto d = ctx.Deadline(); d && *d < until) until = *d;
    // Checks ctx.Done() before waiting, which catches a cancel that came during the refresh, and
    // waits again after an early wake.
    while (!ctx.Done() && cv.WaitUntil(mu, until)) {
    }
  }
  // The callback refers to mu and cv on this stack, so it must be removed before they go. The
  // loop's lock is already released here.
  ctx.Unsubscribe(sub);
}

// Returns a copy made under the lock, so the caller's set is unaffected by a later rebuild.
std::optional<InstallLineSet> current(AgentInstall& ai, std::string_view version) {
  MutexLock lock(ai.mu);
  if (ai.set && ai.set->version == version) return ai.set;
  return std::nullopt;
}

std::optional<InstallLineSet> AgentInstallLines(Core& c, const Context& ctx) {
  std::shared_ptr<AgentInstall> ai = c.AgentInstall;
  // Nothing cached (no refresh has built a set, or there is no source to
  // build one from): no release to look up.
  {
    MutexLock lock(ai->mu);
    if (!ai->set) return std::nullopt;
  }
  auto version = earlyAgentRelease(c, ctx, ai->Store);
  // A failed lookup gives no lines, just as a missing release does; the error isn't passed on.
  if (!version || version->empty()) return std::nullopt;
  // The lock was released during the lookup, so the set may have changed and is checked again.
  // With 2.1.0 cached and 2.1.1 now current, nothing is returned until a refresh builds 2.1.1.
  return current(*ai, *version);
}

}  // namespace korvel::core
