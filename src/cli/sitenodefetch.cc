/*
 * Fetches a released site-node into a new folder that can be copied to a host, and writes the
 * run-node.cmd that starts it. The command asks control for the verified listing, and
 * fetchSiteNode() turns that into a SiteNode, which says what to download and which sizes and
 * hashes to expect. Everything is built in a ".partial" folder beside the target: downloads,
 * unpacked host files, the helper's stamp check, the manifest with its signatures, then the
 * script. The last step renames the folder, so the target name appears only when the whole fetch
 * has succeeded.
 */
#include "cli/sitenodefetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/file.h"
#include "base/gotext.h"
#include "base/ids.h"
#include "base/json.h"
#include "base/semver.h"
#include "base/sha256.h"
#include "cli/answer.h"
#include "cli/audit_cmd.h"
#include "registry/rules.h"

namespace korvel::cli {

namespace {

// The limits are given to io.Record(), which fails on a larger body; storeIO reports this as
// "<name> is over <limit> bytes".
constexpr size_t kManifestLimit = 1048576;
constexpr size_t kSignatureLimit = 4096;
constexpr std::string_view kTestHookMarker = "KORVEL-TEST-HOOK";
// Also begins with kStampPrefix, so checkHelperStamp() compares it before the prefix; otherwise an
// unstamped helper would be reported as a wrong stamp.
constexpr std::string_view kUnstamped = "$ReleasePins = $null";
constexpr std::string_view kStampPrefix = "$ReleasePins";
// Fixed lists, so downloads and errors come in the same order on each run. The host files come out
// of zips in the first list, which is why that one is worked through first.
constexpr const char* kFileOrder[] = {"helper", "readme", "fcos-base-zip", "kvpctl-zip"};
constexpr const char* kHostOrder[] = {"fcos_base", "kvpctl"};

// Accepts a handle or an org id and nothing else, because runNodeCmd() puts the text unquoted into
// a batch line.
bool orgText(std::string_view org) {
  return registry::ValidHandle(org) || OrgID::Parse(org).has_value();
}

// Error::Wrapped with the cause's text after a fixed lead.
Error wrapped(std::string lead, const Error& cause) {
  return Error::Wrapped(lead + cause.text(), cause);
}

// The release control's listing describes, checked as any site-node
// manifest is.
Result<releasemanifest::SiteNode> siteNodeOf(const core::SiteNodeListing& l,
                                             const releasemanifest::UpstreamTable& up) {
  // Checked first because the version becomes part of the store's URLs and of run-node.cmd.
  if (!Version::ParseRelease(l.Version))
    return Fail(fmt::format("version {} is not a plain semver", Quote(l.Version)));
  // The listing is put into manifest form so that SiteNodeOf() applies the same rules to it as to
  // the store's manifest. keepRecord() can then compare two values made the same way.
  releasemanifest::Manifest m{.product = std::string(releasemanifest::kKindSiteNode),
                              .version = l.Version,
                              .kind = std::string(releasemanifest::kKindSiteNode),
                              .counter = l.Counter,
                              .images = {{"korvel-gateway", l.Gateway}, {"korvel-nat64", l.Nat64}}};
  for (const auto& [k, f] : l.Files) m.files[k] = json::RawJson{json::Marshal(f)};
  for (const auto& [k, h] : l.Host) m.host[k] = json::RawJson{json::Marshal(h)};
  return releasemanifest::SiteNodeOf(m, up);
}

// Leaves out the counter, which is not compared here; keepRecord() compares it separately.
bool sameRelease(const releasemanifest::SiteNode& a, const releasemanifest::SiteNode& b) {
  return a.Version == b.Version && a.Gateway == b.Gateway && a.Nat64 == b.Nat64 &&
         a.Files == b.Files && a.Host == b.Host;
}

// True unless the path is certainly absent.
bool pathTaken(const std::string& p) {
  struct stat sb {};
  // lstat doesn't follow links, so a dangling symlink counts as taken. So does a path that can't
  // be examined, for example for lack of permission, since only ENOENT proves that the name is
  // free.
  return ::lstat(p.c_str(), &sb) == 0 || errno != ENOENT;
}

// Normalises by text alone, without looking at the disk: "a/../out/" becomes "out", "" becomes "."
// and "/" stays. The trailing slash must go, or adding ".partial" would name a folder inside the
// target instead of one beside it.
std::string cleanPath(const std::string& dir) {
  std::string p = std::filesystem::path(dir).lexically_normal().string();
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  return p.empty() ? "." : p;
}

// Hashes in pieces of 1 MiB, so a zip of over a gigabyte isn't held in memory. Returns the digest
// as hex.
Result<std::string> fileSha256(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SysFail("open", path, errno));
  Sha256Hasher h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before close(), which may change errno.
      Error e = SysFail("read", path, errno);
      ::close(fd);
      return Fail(e);
    }
    if (n == 0) break;
    h.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return HexEncode(h.Finish());
}

// Puts the store's manifest.json and its signatures into the folder, but only if the manifest
// describes the same release as control's listing.
Status keepRecord(const Context& ctx, const siteNodeIO& io, const core::SiteNodeListing& l,
                  const releasemanifest::SiteNode& sn, const std::string& folder) {
  // Two layers: an error means the read failed, an empty optional means the store has no such
  // file. They get different messages.
  Result<std::optional<std::string>> got =
      io.Record(ctx, l.Version, "manifest.json", kManifestLimit);
  if (!got) return Fail(wrapped("the release's manifest.json: ", got.error()));
  if (!*got)
    return Fail(fmt::format("the store has no releases/site-node/{}/manifest.json", l.Version));
  const std::string& body = **got;
  releasemanifest::Manifest m;
  if (Status st = json::Unmarshal(body, &m); !st)
    return Fail(fmt::format("the release's manifest.json: {}", st.error().text()));
  Result<releasemanifest::SiteNode> stored = releasemanifest::SiteNodeOf(m, io.Hosts());
  if (!stored) return Fail(wrapped("the release's manifest.json: ", stored.error()));
  if (m.counter != l.Counter || !sameRelease(*stored, sn))
    return Fail(fmt::format("the store's manifest.json for {} is not the listing control verified",
                            l.Version));
  // The body is written as it was fetched, not marshalled again, so the folder holds the store's
  // own bytes.
  KORVEL_TRY(WriteFileDurable(folder + "/manifest.json", body, 0644));
  bool any = false;
  // The signature for the listing's role must exist, the other one is optional. With role "canary"
  // a lone release signature is kept but the fetch still fails; with role "release" a missing
  // canary signature is fine.
  for (std::string role : {"release", "canary"}) {
    std::string name = "manifest.json.sig." + role;
    Result<std::optional<std::string>> sig = io.Record(ctx, l.Version, name, kSignatureLimit);
    if (!sig) return Fail(wrapped(name + ": ", sig.error()));
    if (*sig) {
      KORVEL_TRY(WriteFileDurable(folder + "/" + name, **sig, 0644));
      any = true;
    } else if (role == l.Role) {
      return Fail(
          fmt::format("the store has no manifest.json.sig.{}, the role control verified", role));
    }
  }
  // Reached without a signature only if the listing's role is neither of the two names above,
  // since a missing one for that role has already failed.
  if (!any) return Fail("the store has no manifest signature");
  return Ok();
}

// Removes the ".partial" folder on every way out but the last rename.
struct partialFolder {
  std::string path;
  bool kept = false;
  ~partialFolder() {
    // Set after the rename. Until then the destructor deletes the folder, and the error_code form
    // of remove_all keeps a failed delete from throwing out of a destructor.
    if (kept) return;
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

Status storeIO::Download(const Context& ctx, const releasemanifest::SiteNode& sn,
                         std::string_view key, const std::string& path) const {
  return f_.DownloadFile(ctx, sn, key, path);
}

// Maps a missing file to an empty optional and keeps other failures as errors, so that callers can
// treat an optional file differently. Slashes at the end of the store's address are dropped first,
// to avoid a double slash in the URL.
Result<std::optional<std::string>> storeIO::Record(const Context& ctx, std::string_view version,
                                                   std::string_view name, size_t limit) const {
  std::string base = f_.Store;
  while (base.ends_with('/')) base.pop_back();
  Result<std::string> got =
      f_.get(ctx, fmt::format("{}/releases/site-node/{}/{}", base, version, name), limit);
  if (!got && Is(got.error(), releasemanifest::ErrNotFound)) return std::optional<std::string>();
  if (!got && Is(got.error(), releasemanifest::ErrTooLarge))
    return Fail(fmt::format("{} is over {} bytes", name, limit));
  if (!got) return Fail(got.error());
  return std::optional<std::string>(std::move(*got));
}

const releasemanifest::UpstreamTable& storeIO::Hosts() const {
  // The fetcher's own table wins if it is set; otherwise the built-in one applies. Both the
  // listing and the stored manifest are judged by this table.
  return f_.upstream ? *f_.upstream : releasemanifest::BuiltinUpstream();
}

// Unpacks a zip that must hold exactly one entry, with exactly this name. The entry goes to the
// path in out, never to one taken from the archive, and its size and hash are checked as it is
// copied.
Status unzipOne(const std::string& zip, const std::string& file, const std::string& sha256,
                int64_t size, const std::string& out) {
  const std::string base = std::filesystem::path(zip).filename().string();
  int code = 0;
  zip_t* z = zip_open(zip.c_str(), ZIP_RDONLY, &code);
  if (!z) {
    // zip_open gives only a number on failure. The text belongs to the zip_error_t, so it is
    // copied into a string before zip_error_fini frees it.
    zip_error_t ze;
    zip_error_init_with_code(&ze, code);
    std::string why = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return Fail(fmt::format("open {}: {}", base, why));
  }
  // zip_discard closes the archive without writing to it. hold is declared before open, so the
  // entry is closed first and the archive after it.
  std::unique_ptr<zip_t, void (*)(zip_t*)> hold(z, zip_discard);
  zip_int64_t n = zip_get_num_entries(z, 0);
  std::vector<std::string> names;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    // libzip may return null for a name, which a std::string can't be built from; it becomes ""
    // instead.
    names.emplace_back(name ? name : "");
  }
  if (names.size() != 1 || names[0] != file) {
    // The closing bracket is in the format string: two entries a and b read as `x.zip holds ["a"
    // "b"], want only c`, and an empty archive reads as `holds []`.
    std::string list = "[";
    for (size_t i = 0; i < names.size(); ++i) list += (i ? " " : "") + Quote(names[i]);
    return Fail(fmt::format("{} holds {}], want only {}", base, list, file));
  }
  zip_file_t* entry = zip_fopen_index(z, 0, 0);
  if (!entry) return Fail(fmt::format("{}: {}", base, zip_strerror(z)));
  std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> open(entry, zip_fclose);
  // Passes on zip_fread's count, where 0 means the end of the entry, and turns its negative result
  // into an error before the cast to size_t could make it a huge length.
  releasemanifest::Reader read = [entry, &base](char* buf, size_t want) -> Result<size_t> {
    zip_int64_t got = zip_fread(entry, buf, want);
    if (got < 0) return Fail(fmt::format("{}: {}", base, zip_file_strerror(entry)));
    return static_cast<size_t>(got);
  };
  return releasemanifest::CopyVerifiedFile(out, read, file, size, sha256);
}

// The helper script carries the release's pins in one line. This checks that the line is there
// exactly once and matches control's listing character for character, so a change to the stamp's
// spacing or field order has to be made here too.
Status checkHelperStamp(const std::string& helper, const core::SiteNodeListing& l) {
  std::string text = KORVEL_TRY(ReadFile(helper));
  if (text.find(kTestHookMarker) != std::string::npos)
    return Fail("the fetched helper carries the test-only hook: refused");
  auto hostSha = [&](const char* key) {
    auto it = l.Host.find(key);
    return it == l.Host.end() ? std::string() : it->second.sha256;
  };
  // Doubled braces print as single ones. Version 1.4.0 with counter 7 starts as "$ReleasePins = @{
  // Version = '1.4.0'; Counter = 7; Gateway = '".
  const std::string want = fmt::format(
      "$ReleasePins = @{{ Version = '{}'; Counter = {}; Gateway = '{}'; Nat64 = '{}'; BaseSha256 "
      "= '{}'; KvpCtlSha256 = '{}' }}",
      l.Version, l.Counter, l.Gateway, l.Nat64, hostSha("fcos_base"), hostSha("kvpctl"));
  int counted = 0;
  // The bound is <= so that at may stand at the end of the text once. A last line without a
  // newline is read like the others, and end + 1 then ends the loop.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + at, end - at);
    // A helper with Windows line ends would otherwise never equal the expected line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line == kUnstamped) return Fail("the fetched helper is unstamped: refused");
    if (line == want) {
      ++counted;
    } else if (line.starts_with(kStampPrefix)) {
      // A second stamp with other values is refused even if the right one was found, since it
      // could set the pins again.
      return Fail(
          fmt::format("the fetched helper's stamp is not control's listing:\n  have {}\n  want {}",
                      line, want));
    }
    at = end + 1;
  }
  // Catches a helper with no stamp line at all, and one that repeats the right line.
  if (counted != 1)
    return Fail(fmt::format("the fetched helper carries {} stamp lines, want 1", counted));
  return Ok();
}

// Builds the batch file that starts the helper with this release's file names. Values the fetch
// can't know stay empty for the user to fill in; in cmd, `set NAME=` leaves the variable
// undefined, so the script's own check stops with code 2 until they are set. An empty org is
// caught the same way, while SITE is optional.
std::string runNodeCmd(const NamedOrg& org, const releasemanifest::SiteNode& sn) {
  auto hostFile = [&](const char* key) {
    auto it = sn.Host.find(key);
    return it == sn.Host.end() ? std::string() : it->second.file;
  };
  // The PowerShell call takes two entries: the "^" at the end of the first joins it to the next
  // line, so nothing may be put between them or after the "^". %~dp0 is the script's own folder,
  // which lets the folder be copied anywhere.
  const std::string lines[] = {
      "@echo off",
      "rem run-node.cmd: the released site-node helper beside this file (korvel-site-node " +
          sn.Version + "), under a",
      "rem process-scope AllSigned policy (no looser policy, no machine policy change). " +
          std::string(kCodeSigningPublisher) + " must be a trusted",
      "rem publisher on this host: the first run asks. Set the values below, then run this file. "
      "-Image and the host-file",
      "rem hashes come from the helper's own stamp. Exit code: the helper's (2 refused, nothing "
      "changed). Keep this folder",
      "rem writable by administrators only: this file is not signed.",
      "setlocal",
      "set KIND=gateway",
      "set NAME=",
      "set SITE=",
      "set ORG=" + org.Text(),
      "set CONTROL_URL=",
      "set EXPECT_CIDR=",
      "for %%v in (NAME ORG CONTROL_URL EXPECT_CIDR) do if not defined %%v (echo run-node.cmd: set "
      "%%v first& exit /b 2)",
      "set SITEARG=",
      R"(if defined SITE set SITEARG=-Site "%SITE%")",
      R"("%SystemRoot%\System32\WindowsPowerShell\v1.0\powershell.exe" -NoProfile -ExecutionPolicy AllSigned -File "%~dp0New-KorvelSiteNode.ps1" -Kind %KIND% -Name "%NAME%" %SITEARG% -Org "%ORG%" ^)",
      R"(  -ControlUrl "%CONTROL_URL%" -ExpectCidr "%EXPECT_CIDR%" -BaseVhdx "%~dp0)" +
          hostFile("fcos_base") + R"(" -KvpCtl "%~dp0)" + hostFile("kvpctl") + "\"",
      "exit /b %ERRORLEVEL%",
  };
  std::string out;
  // Batch files are written with Windows line ends, whatever system the fetch runs on.
  for (const std::string& l : lines) out += l + "\r\n";
  return out;
}

// Does the whole fetch apart from the command line and the call to control; io stands for the
// store. On failure the target folder doesn't exist and the guard has removed the partial one.
Result<siteNodeFetched> fetchSiteNode(const Context& ctx, const core::SiteNodeShow& view,
                                      const siteNodeIO& io, const NamedOrg& org,
                                      const std::string& dir) {
  // An empty org is allowed and leaves ORG for the user to set. The check comes before any
  // download, so a mistyped org costs nothing.
  if (!org.empty() && !orgText(org.Text()))
    return Fail(fmt::format("--org {} is not an org handle or id (run-node.cmd carries it)",
                            Quote(org.Text())));
  if (!view.Verified || !view.Listing)
    return Fail(fmt::format(
        "control has verified no korvel-site-node release ({}): nothing to fetch", view.Why));
  const core::SiteNodeListing& l = *view.Listing;
  Result<releasemanifest::SiteNode> made = siteNodeOf(l, io.Hosts());
  if (!made) return Fail(wrapped("control's listing: ", made.error()));
  const releasemanifest::SiteNode& sn = *made;

  const std::string folder = cleanPath(dir);
  const std::string partial = folder + ".partial";
  // Both names are checked before anything is made. A ".partial" folder left by a killed run also
  // stops the fetch, and it is not deleted here because this run didn't create it.
  for (const std::string& p : {folder, partial})
    if (pathTaken(p)) return Fail(fmt::format("{} exists: fetch writes a new folder", p));
  if (::mkdir(partial.c_str(), 0755) != 0) return Fail(SysFail("mkdir", partial, errno));
  // Declared only after mkdir has succeeded, so the guard can't delete a folder that was there
  // before.
  partialFolder guard{.path = partial};
  // mkdir's mode is cut down by the umask: with 077, 0755 would become 0700. chmod sets the mode
  // as written.
  if (::chmod(partial.c_str(), 0755) != 0) return Fail(SysFail("chmod", partial, errno));

  for (const char* key : kFileOrder) {
    const std::string path = partial + "/" + sn.Files.at(key).name;
    if (Status st = io.Download(ctx, sn, key, path); !st)
      return Fail(wrapped(fmt::format("files[{}]: ", Quote(key)), st.error()));
  }
  for (const char* key : kHostOrder) {
    const releasemanifest::HostFile& h = sn.Host.at(key);
    // h.from is the key of the zip that holds this file, and the loop above has already downloaded
    // it.
    const std::string zip = partial + "/" + sn.Files.at(h.from).name;
    if (Status st = unzipOne(zip, h.file, h.sha256, h.size, partial + "/" + h.file); !st)
      return Fail(wrapped(fmt::format("host[{}]: ", Quote(key)), st.error()));
  }
  KORVEL_TRY(checkHelperStamp(partial + "/" + sn.Files.at("helper").name, l));
  KORVEL_TRY(keepRecord(ctx, io, l, sn, partial));
  KORVEL_TRY(WriteFileDurable(partial + "/run-node.cmd", runNodeCmd(org, sn), 0644));

  // Reports the final name although the files are still in the partial folder; the value is
  // returned only after the rename.
  siteNodeFetched out{.dir = folder, .version = l.Version, .counter = l.Counter, .role = l.Role};
  std::error_code ec;
  // Hashes what is on disk, the zips, manifest and script included. This is done before the
  // rename, so a read error still leaves no target folder. On an iteration error the loop ends and
  // the check after it reports the error.
  for (std::filesystem::directory_iterator it(partial, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    out.files[it->path().filename().string()] = KORVEL_TRY(fileSha256(it->path().string()));
  }
  if (ec) return Fail(SysFail("read", partial, ec.value()));
  // Both names have the same parent folder, so this is a plain rename and not a copy: the target
  // appears complete or not at all.
  if (::rename(partial.c_str(), folder.c_str()) != 0)
    return Fail(SysFail("rename", partial, errno, folder));
  guard.kept = true;
  out.run = folder + "/run-node.cmd";
  return out;
}

// Reads the flags, asks control for the listing and prints the outcome of the fetch. Returns 0 on
// success, 1 for flags that don't parse, and 2 when control refuses the call or the fetch fails.
int runSiteNodeFetch(const Words& args, std::FILE* out, std::FILE* err) {
  auto fs = newFlagSet("korvel edge site-node fetch", err);
  std::string org_text, dir, profile = env("KORVEL_PROFILE"), store(kDefaultReleaseStore);
  Duration timeout = std::chrono::hours(2);
  fs->String("org", &org_text, "the org (handle or id): the profile's");
  fs->String("dir", &dir,
             "the folder to create (it must not exist): copy it to the Hyper-V host as one folder");
  fs->String("profile", &profile, "a network profile (korvel profile init + login)");
  fs->String("store", &store, "the release store");
  fs->Duration("timeout", &timeout, "the whole fetch, the FCOS zip (over 1 GB) included");
  if (!fs->Parse(args)) return 1;
  if (dir.empty() || !fs->Args().empty())
    return failAnswer(out, "korvel edge site-node fetch needs --dir <folder>, and no other words");
  const NamedOrg org(org_text);
  Result<AuditClient> ac = auditClient(profile, org, err);
  if (!ac) return failAnswer(out, ac.error().text());
  // Runs the client's keep function on each way out from here on, failed calls included, so that
  // no return below has to remember it.
  struct keepOnExit {
    std::function<void()> keep;
    ~keepOnExit() {
      if (keep) keep();
    }
  } kept{ac->keep};
  // One deadline covers the call to control and the downloads together.
  Context ctx = Context::Background().WithTimeout(timeout);
  adminclient::Request req;
  // Sent only when --org was given; otherwise the request has no org argument.
  if (!org.empty()) req.args["org"] = json::RawJson{json::Marshal(org.Text())};
  Result<adminclient::Answer> got = ac->client->Call(ctx, "edge", "site-node show", req);
  if (!got) return failAnswer(out, got.error().text());
  // An answer did arrive but says no. This is told apart from a call that failed, and the verb is
  // put in front of control's text.
  if (!got->resp.ok) {
    printAnswer(out, errorAnswer("edge site-node show: " + got->resp.error), false);
    return 2;
  }
  core::SiteNodeShow view;
  if (Status st = json::Unmarshal(got->resp.result.text, &view); !st)
    return failAnswer(out, "edge site-node show: " + st.error().text());
  net::ClientOptions http;
  http.timeout = std::chrono::milliseconds(0);  // the fetch's deadline bounds every request
  storeIO io(releasemanifest::Fetcher{.Store = store, .HTTP = http});
  Result<siteNodeFetched> fetched = fetchSiteNode(ctx, view, io, org, dir);
  if (!fetched) {
    printAnswer(out, errorAnswer(fetched.error().text()), false);
    return 2;
  }
  adminclient::Response r{.ok = true, .result = json::RawJson{json::Marshal(*fetched)}};
  printAnswer(out, r, false);
  return 0;
}

}  // namespace korvel::cli
