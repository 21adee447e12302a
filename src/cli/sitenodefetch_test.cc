/*
 * Runs the site-node fetch end to end against a loopback HTTPS server that plays both the release
 * store and the upstream zip host. A test shapes a Release, Build puts its bytes in the served map
 * and returns the matching listing, and Fetch hands that listing to fetchSiteNode through a
 * storeIO pointed at the server. Tests then compare the folder on disk, the exact error text and
 * the number of requests. The server's handler and the test thread share the served files,
 * redirects and request count under one mutex. The last two tests stand apart: one calls unzipOne
 * on zips made locally, the other runs the whole command against a fake control API.
 */
#include "cli/sitenodefetch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/file.h"
#include "base/json.h"
#include "base/sha256.h"
#include "cli/test_cli_fixture.h"
#include "cli/test_output.h"
#include "net/server.h"
#include "net/test_certs.h"

namespace korvel::cli {
namespace sitenodefetch_test {

using releasemanifest::FileEntry;
using releasemanifest::HostFile;

constexpr std::string_view kVersion = "1.2.3";
// Well-formed digests made of one repeated hex digit. They differ from each other so that swapped
// gateway and nat64 values would show up in a stamp or manifest comparison.
const std::string kGateway = "sha256:" + std::string(64, 'a');
const std::string kNat64 = "sha256:" + std::string(64, 'b');

// A zip made with the same library the fetch reads with.
std::string MakeZip(const std::string& path,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  // Entries must not be empty: libzip writes no file for an archive without entries, so the read
  // at the end would have nothing to return. ZIP_TRUNCATE drops what an earlier call left at the
  // same path.
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  EXPECT_NE(z, nullptr);
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves the buffer owned by the caller, and libzip reads it no sooner
    // than zip_close. The strings in entries must therefore stay alive and unchanged until then,
    // which the reference parameter gives.
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
  }
  EXPECT_EQ(zip_close(z), 0);
  return *ReadFile(path);
}

// Hash and size come from the same bytes that get served, so an entry is truthful unless a test
// alters it afterwards. An empty url marks a file kept in the store itself; the zips pass their
// upstream address.
FileEntry Entry(const std::string& name, const std::string& data, std::string url = "") {
  return FileEntry{.name = name,
                   .sha256 = Sha256Hex(data),
                   .size = static_cast<int64_t>(data.size()),
                   .url = std::move(url)};
}

// The bytes of one release and what the store serves; Build lays them out
// and gives control's listing of them.
struct Release {
  // The defaults describe a release that fetches without error, so a case changes just the field
  // it is about. The helper is laid out as a param line, the stamp lines, helper_extra and then
  // helper_tail.
  std::string helper_tail = "Write-Host site node\r\n";
  int stamps = 1;                  // stamp lines in the helper
  std::string stamp_end = "\r\n";  // after each stamp line
  std::string helper_extra;        // more helper lines
  std::string readme = "# Site node\n";
  std::string vhdx = "VHDX disk image bytes";
  std::string exe = "MZ kvp injector";
  std::vector<std::pair<std::string, std::string>> fcos_extra;  // more zip entries
  std::string role = "release";
  // Build fixes the listing's counter at 7, so another value here makes the store's manifest
  // disagree with control while the files themselves still match.
  int64_t manifest_counter = 7;  // the store manifest's counter
  bool release_sig = true, canary_sig = true;
  std::string release_sig_body = "release-sig\n";
};

// The release store and the upstream host, one HTTPS server on loopback:
// store files under /releases/site-node/, zips under /up/.
class SiteNodeFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    net::testing::Issue(ca_, "ca", nullptr, true);
    net::testing::Issue(cert_, "store", &ca_, false, "IP:127.0.0.1,DNS:localhost");
    server_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{}, net::Handler([this](const net::Request& r) { return Serve(r); }));
    // Port 0 lets the system pick a free port, so the host and base URL can be put together only
    // after the listen call returns.
    port_ =
        *server_->ListenTls("127.0.0.1:0", {.cert_pem = cert_.cert_pem, .key_pem = cert_.key_pem});
    host_ = "127.0.0.1:" + std::to_string(port_);
    base_ = "https://" + host_;
  }

  net::Response Serve(const net::Request& r) {
    // Tests change these maps while the server is running, so the lookup, the count and the copy
    // into the response happen under one lock.
    std::lock_guard lock(mu_);
    // Counted before any lookup, so redirects and 404 answers count too. That is what lets an
    // unchanged count prove that the store was not contacted at all.
    ++requests_;
    // Redirects are looked up before served files, so a test can redirect a path that Build has
    // already filled without removing its content.
    if (auto it = redirects_.find(r.path); it != redirects_.end()) {
      net::Response resp = net::MakeResponse(302, "text/plain", "");
      resp.headers.Set("Location", it->second);
      return resp;
    }
    if (auto it = served_.find(r.path); it != served_.end())
      return net::MakeResponse(200, "application/octet-stream", it->second);
    return net::MakeResponse(404, "text/plain", "missing");
  }

  std::string StorePath(std::string_view name) {
    return "/releases/site-node/" + std::string(kVersion) + "/" + std::string(name);
  }

  // Serves rel and returns control's listing of it.
  core::SiteNodeListing Build(const Release& rel) {
    core::SiteNodeListing l{.Version = std::string(kVersion),
                            .Counter = 7,
                            .Role = rel.role,
                            .Gateway = kGateway,
                            .Nat64 = kNat64};
    // The from value is the key of a zip in Files, and file is the name of the entry inside it.
    // Hash and size here are those of the unpacked bytes, while the zip's own entry in Files
    // carries the archive's.
    l.Host["fcos_base"] = HostFile{.from = "fcos-base-zip",
                                   .file = "fcos.vhdx",
                                   .sha256 = Sha256Hex(rel.vhdx),
                                   .size = static_cast<int64_t>(rel.vhdx.size())};
    l.Host["kvpctl"] = HostFile{.from = "kvpctl-zip",
                                .file = "kvpctl.exe",
                                .sha256 = Sha256Hex(rel.exe),
                                .size = static_cast<int64_t>(rel.exe.size())};
    std::string helper = "param([string]$Kind)\r\n";
    // Stamp reads both Host hashes with at(), which throws on a missing key, so the Host entries
    // have to be filled before this loop.
    for (int i = 0; i < rel.stamps; ++i) helper += Stamp(l) + rel.stamp_end;
    helper += rel.helper_extra + rel.helper_tail;
    std::vector<std::pair<std::string, std::string>> fcos{{"fcos.vhdx", rel.vhdx}};
    fcos.insert(fcos.end(), rel.fcos_extra.begin(), rel.fcos_extra.end());
    std::string fcos_zip = MakeZip(scratch.At("fcos.zip"), fcos);
    std::string kvp_zip = MakeZip(scratch.At("kvpctl.zip"), {{"kvpctl.exe", rel.exe}});
    l.Files["helper"] = Entry("New-KorvelSiteNode.ps1", helper);
    l.Files["readme"] = Entry("README.md", rel.readme);
    l.Files["fcos-base-zip"] = Entry("fcos.zip", fcos_zip, base_ + "/up/fcos/fcos.zip");
    l.Files["kvpctl-zip"] = Entry("kvpctl.zip", kvp_zip, base_ + "/up/kvp/kvpctl.zip");

    boost::json::object files, host;
    // Each entry goes through the program's own JSON codec and back, so the manifest uses the same
    // field names and forms as the code that will read it.
    for (const auto& [k, f] : l.Files) files[k] = *json::Parse(json::Marshal(f));
    for (const auto& [k, h] : l.Host) host[k] = *json::Parse(json::Marshal(h));
    boost::json::object manifest{
        {"product", "korvel-site-node"},
        {"kind", "korvel-site-node"},
        {"version", kVersion},
        {"counter", rel.manifest_counter},
        {"images", {{"korvel-gateway", kGateway}, {"korvel-nat64", kNat64}}},
        {"files", files},
        {"host", host}};
    // Adds or replaces paths but removes none: a signature served by an earlier Build stays when
    // the next Release turns it off. A test that needs it gone clears served_ first.
    std::lock_guard lock(mu_);
    served_[StorePath("New-KorvelSiteNode.ps1")] = helper;
    served_[StorePath("README.md")] = rel.readme;
    // Keeps the exact serialized bytes, so a test can check that the fetched manifest is the
    // store's text and not a new serialization of it.
    served_[StorePath("manifest.json")] = manifest_body = boost::json::serialize(manifest);
    if (rel.release_sig) served_[StorePath("manifest.json.sig.release")] = rel.release_sig_body;
    if (rel.canary_sig) served_[StorePath("manifest.json.sig.canary")] = "canary-sig\n";
    served_["/up/fcos/fcos.zip"] = fcos_zip;
    served_["/up/kvp/kvpctl.zip"] = kvp_zip;
    return l;
  }

  // Version and counter are literals that must stay equal to kVersion and the counter set in
  // Build. The comparison with control's listing is on text, so a change in spacing, quoting or
  // field order here would make good releases fail.
  static std::string Stamp(const core::SiteNodeListing& l) {
    return "$ReleasePins = @{ Version = '1.2.3'; Counter = 7; Gateway = '" + l.Gateway +
           "'; Nat64 = '" + l.Nat64 + "'; BaseSha256 = '" + l.Host.at("fcos_base").sha256 +
           "'; KvpCtlSha256 = '" + l.Host.at("kvpctl").sha256 + "' }";
  }

  storeIO IO() {
    net::ClientOptions o;
    // Trusts just the test CA, so the HTTPS connection is verified for real instead of having its
    // checks turned off.
    o.tls.ca_pem = ca_.cert_pem;
    releasemanifest::Fetcher f{.Store = base_ + "/", .HTTP = o};
    // The table is keyed by the listing's file keys, and its hosts include the port. Both zips
    // come from the same server as the store, under other paths.
    f.upstream =
        releasemanifest::UpstreamTable{{"fcos-base-zip", {host_}}, {"kvpctl-zip", {host_}}};
    return storeIO(std::move(f));
  }

  Result<siteNodeFetched> Fetch(const core::SiteNodeListing& l, const std::string& org = "acme") {
    core::SiteNodeShow view{.Verified = true, .Listing = l};
    // The 30-second deadline turns a hung download into a failed test.
    return fetchSiteNode(Context::Background().WithTimeout(std::chrono::seconds(30)), view, IO(),
                         NamedOrg(org), Dir());
  }
  std::string Dir() { return scratch.At("node"); }
  int Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  testing::Scratch scratch;
  // The manifest text of the latest Build.
  std::string manifest_body;
  std::mutex mu_;
  std::map<std::string, std::string> served_;     // guarded by mu_
  std::map<std::string, std::string> redirects_;  // guarded by mu_
  int requests_ = 0;                              // guarded by mu_
  net::testing::Issued ca_, cert_;
  // Declared after the mutex, maps and counter its handler uses. Members are destroyed in reverse
  // order, so the server goes first; above them, it would outlive the state a request may still
  // touch.
  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;
  std::string host_, base_;
};

}  // namespace sitenodefetch_test

using namespace sitenodefetch_test;

TEST_F(SiteNodeFetch, WritesTheVerifiedFolder) {
  Release rel;
  core::SiteNodeListing l = Build(rel);
  Result<siteNodeFetched> got = Fetch(l);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->dir, Dir());
  EXPECT_EQ(got->run, Dir() + "/run-node.cmd");
  EXPECT_EQ(got->version, "1.2.3");
  EXPECT_EQ(got->counter, 7);
  EXPECT_EQ(got->role, "release");
  EXPECT_FALSE(std::filesystem::exists(Dir() + ".partial"));

  // Hashes are taken from the files on disk, and comparing whole maps also fixes the set of names:
  // ten here, since both signatures are served. A file reported in addition or left out fails the
  // comparison.
  std::map<std::string, std::string> want;
  for (const char* name :
       {"New-KorvelSiteNode.ps1", "README.md", "fcos.zip", "kvpctl.zip", "fcos.vhdx", "kvpctl.exe",
        "manifest.json", "manifest.json.sig.release", "manifest.json.sig.canary", "run-node.cmd"})
    want[name] = Sha256Hex(*ReadFile(Dir() + "/" + name));
  EXPECT_EQ(got->files, want);
  EXPECT_EQ(*ReadFile(Dir() + "/fcos.vhdx"), rel.vhdx);
  EXPECT_EQ(*ReadFile(Dir() + "/kvpctl.exe"), rel.exe);
  EXPECT_EQ(*ReadFile(Dir() + "/manifest.json"), manifest_body);
  EXPECT_EQ(*ReadFile(Dir() + "/manifest.json.sig.canary"), "canary-sig\n");

  // The modes are checked exactly, because the folder has to be readable by others but writable by
  // its owner alone.
  struct stat sb {};
  ASSERT_EQ(::stat(Dir().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((Dir() + "/run-node.cmd").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0644u);

  // The script is compared byte by byte, CR LF included. NAME, CONTROL_URL and EXPECT_CIDR start
  // empty, so an unedited copy stops in the for loop with code 2 before PowerShell starts. SITE is
  // not in that loop: when empty, SITEARG stays empty and no -Site is passed. The caret at the end
  // of the PowerShell line joins it to the next one.
  const std::string cmd =
      "@echo off\r\n"
      "rem run-node.cmd: the released site-node helper beside this file (korvel-site-node "
      "1.2.3), under a\r\n"
      "rem process-scope AllSigned policy (no looser policy, no machine policy change). Korvel "
      "Networks must be a trusted\r\n"
      "rem publisher on this host: the first run asks. Set the values below, then run this file. "
      "-Image and the host-file\r\n"
      "rem hashes come from the helper's own stamp. Exit code: the helper's (2 refused, nothing "
      "changed). Keep this folder\r\n"
      "rem writable by administrators only: this file is not signed.\r\n"
      "setlocal\r\n"
      "set KIND=gateway\r\n"
      "set NAME=\r\n"
      "set SITE=\r\n"
      "set ORG=acme\r\n"
      "set CONTROL_URL=\r\n"
      "set EXPECT_CIDR=\r\n"
      "for %%v in (NAME ORG CONTROL_URL EXPECT_CIDR) do if not defined %%v (echo run-node.cmd: "
      "set %%v first& exit /b 2)\r\n"
      "set SITEARG=\r\n"
      "if defined SITE set SITEARG=-Site \"%SITE%\"\r\n"
      "\"%SystemRoot%\\System32\\WindowsPowerShell\\v1.0\\powershell.exe\" -NoProfile "
      "-ExecutionPolicy AllSigned -File \"%~dp0New-KorvelSiteNode.ps1\" -Kind %KIND% -Name "
      "\"%NAME%\" %SITEARG% -Org \"%ORG%\" ^\r\n"
      "  -ControlUrl \"%CONTROL_URL%\" -ExpectCidr \"%EXPECT_CIDR%\" -BaseVhdx "
      "\"%~dp0fcos.vhdx\" -KvpCtl \"%~dp0kvpctl.exe\"\r\n"
      "exit /b %ERRORLEVEL%\r\n";
  EXPECT_EQ(*ReadFile(Dir() + "/run-node.cmd"), cmd);
}

TEST_F(SiteNodeFetch, OneSignatureOfTheVerifiedRole) {
  struct Case {
    std::string role;
    bool release_sig, canary_sig;
    std::string error;  // empty: fetched
    // Nine is the helper, the readme, two zips, two unpacked host files, the manifest, one
    // signature and run-node.cmd. The absent signature of the other role is not an error, but the
    // one for the verified role is required.
    size_t files;
  } cases[] = {
      {"release", true, false, "", 9},
      {"canary", false, true, "", 9},
      {"release", false, true,
       "the store has no manifest.json.sig.release, the role control "
       "verified",
       0},
      {"canary", true, false,
       "the store has no manifest.json.sig.canary, the role control "
       "verified",
       0},
  };
  for (const Case& c : cases) {
    // A fetch refuses an existing folder, so the one left by a successful case has to go before
    // the next.
    std::filesystem::remove_all(Dir());
    {
      std::lock_guard lock(mu_);
      // Without this, signatures from the previous case would still be served and the cases with a
      // missing one would wrongly pass.
      served_.clear();
    }
    Release rel;
    rel.role = c.role;
    rel.release_sig = c.release_sig;
    rel.canary_sig = c.canary_sig;
    // Uses an org id with an upper-case letter, which is accepted, whereas the plain name "Acme"
    // is refused in a later test.
    Result<siteNodeFetched> got = Fetch(Build(rel), "org_X1");
    std::string name =
        c.role + (c.release_sig ? " +release" : "") + (c.canary_sig ? " +canary" : "");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << name << ": " << got.error().text();
      EXPECT_EQ(got->files.size(), c.files) << name;
      EXPECT_EQ(got->role, c.role);
    } else {
      ASSERT_FALSE(got) << name;
      EXPECT_EQ(got.error().text(), c.error) << name;
      EXPECT_FALSE(std::filesystem::exists(Dir())) << name;
    }
    EXPECT_FALSE(std::filesystem::exists(Dir() + ".partial")) << name;
  }
}

TEST_F(SiteNodeFetch, RefusalsLeaveNoFolder) {
  struct Case {
    std::string name;
    // Runs before Build, so the store and the listing both follow the change and the hashes still
    // match. The refusal then has to come from a check on content, such as the stamp count or the
    // zip's entries.
    std::function<void(Release&)> bend;
    // Runs after Build, so the store keeps the good bytes while control lists something else. The
    // altered hashes leave the sizes right, so it is the hash check that refuses.
    std::function<void(core::SiteNodeListing&)> after;  // changes control's listing
    // Empty means the fetch must succeed. Those cases sit on a limit: a stamp that ends the file
    // with no line break, and a signature of exactly 4096 bytes, where 4097 is refused. The texts
    // also fix which refusal wins: a correct stamp followed by a $null line or a differing stamp
    // is reported as such, not as two stamp lines.
    std::string error;
    // Used where the rest of the text holds hashes that depend on the generated bytes.
    bool prefix = false;  // error is the start of the text
  } cases[] = {
      {"two stamp lines", [](Release& r) { r.stamps = 2; }, nullptr,
       "the fetched helper carries 2 stamp lines, want 1"},
      {"no stamp line", [](Release& r) { r.stamps = 0; }, nullptr,
       "the fetched helper carries 0 stamp lines, want 1"},
      {"stamp and null", [](Release& r) { r.helper_extra = "$ReleasePins = $null\r\n"; }, nullptr,
       "the fetched helper is unstamped: refused"},
      {"stamp without a line end",
       [](Release& r) {
         // Both are emptied so that the stamp is the very last text of the helper. With a tail
         // left in place, the tail would run on in the stamp's own line.
         r.stamp_end = "";
         r.helper_tail = "";
       },
       nullptr, ""},
      {"test hook", [](Release& r) { r.helper_tail = "# KORVEL-TEST-HOOK\r\n"; }, nullptr,
       "the fetched helper carries the test-only hook: refused"},
      {"another release's stamp",
       [](Release& r) { r.helper_extra = "$ReleasePins = @{ Version = '1.2.2' }\r\n"; }, nullptr,
       "the fetched helper's stamp is not control's listing:\n  have $ReleasePins = @{ Version = "
       "'1.2.2' }\n  want $ReleasePins = @{ Version = '1.2.3'; Counter = 7;",
       true},
      {"zip with two entries",
       [](Release& r) {
         // The expected host file is still there and correct; the extra entry alone is enough for
         // a refusal.
         r.fcos_extra = {{"extra.txt", "x"}};
       },
       nullptr,
       "host[\"fcos_base\"]: fcos.zip holds [\"fcos.vhdx\" \"extra.txt\"], want only fcos.vhdx"},
      {"host file not as listed", nullptr,
       [](core::SiteNodeListing& l) { l.Host["kvpctl"].sha256 = std::string(64, 'f'); },
       "host[\"kvpctl\"]: releasemanifest: fetch: kvpctl.exe: sha256 ", true},
      {"store manifest of another counter", [](Release& r) { r.manifest_counter = 8; }, nullptr,
       "the store's manifest.json for 1.2.3 is not the listing control verified"},
      {"a signature at the store's cap",
       [](Release& r) { r.release_sig_body = std::string(4096, 's'); }, nullptr, ""},
      {"a signature over the store's cap",
       [](Release& r) { r.release_sig_body = std::string(4097, 's'); }, nullptr,
       "manifest.json.sig.release: manifest.json.sig.release is over 4096 bytes"},
      {"helper not as listed", nullptr,
       [](core::SiteNodeListing& l) { l.Files["helper"].sha256 = std::string(64, 'f'); },
       "files[\"helper\"]: releasemanifest: fetch: New-KorvelSiteNode.ps1: sha256 ", true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(Dir());
    Release rel;
    if (c.bend) c.bend(rel);
    core::SiteNodeListing l = Build(rel);
    if (c.after) c.after(l);
    Result<siteNodeFetched> got = Fetch(l);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
    } else {
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
    // Both the final folder and its ".partial" sibling are checked, since a refusal may come after
    // files have already been written to the sibling.
    EXPECT_FALSE(std::filesystem::exists(Dir())) << c.name;
    EXPECT_FALSE(std::filesystem::exists(Dir() + ".partial")) << c.name;
  }
}

TEST_F(SiteNodeFetch, NothingDownloadedBeforeTheChecks) {
  core::SiteNodeListing l = Build(Release{});
  auto ctx = Context::Background().WithTimeout(std::chrono::seconds(30));
  // Taken after Build, which fills the maps directly and sends no request. The refusals that
  // follow must leave this number unchanged.
  int before = Requests();

  // The listing is complete here, so the Verified flag alone decides, and control's reason appears
  // in the message.
  core::SiteNodeShow unverified{.Verified = false, .Why = "no gate yet", .Listing = l};
  EXPECT_EQ(fetchSiteNode(ctx, unverified, IO(), {}, Dir()).error().text(),
            "control has verified no korvel-site-node release (no gate yet): nothing to fetch");
  // The opposite case: the flag is set but the listing is empty. It is refused with the same
  // message, where the parentheses stay empty because no reason was given.
  core::SiteNodeShow empty{.Verified = true};
  EXPECT_EQ(fetchSiteNode(ctx, empty, IO(), {}, Dir()).error().text(),
            "control has verified no korvel-site-node release (): nothing to fetch");
  EXPECT_EQ(Fetch(l, "Acme").error().text(),
            "--org \"Acme\" is not an org handle or id (run-node.cmd carries it)");
  core::SiteNodeListing odd = l;
  odd.Version = "1.2";
  EXPECT_EQ(Fetch(odd).error().text(), "control's listing: version \"1.2\" is not a plain semver");

  // An existing folder, or its ".partial" sibling, is left as it was.
  for (std::string taken : {Dir(), Dir() + ".partial"}) {
    // Each path is tried alone, and the error has to name the one that is taken. The file inside
    // shows that a refused fetch does not clean up a folder it did not make.
    ASSERT_TRUE(std::filesystem::create_directory(taken));
    ASSERT_TRUE(WriteFileDurable(taken + "/keep", "mine"));
    EXPECT_EQ(Fetch(l).error().text(), taken + " exists: fetch writes a new folder");
    EXPECT_EQ(*ReadFile(taken + "/keep"), "mine");
    std::filesystem::remove_all(taken);
  }
  // A trailing slash names the same folder.
  ASSERT_TRUE(std::filesystem::create_directory(Dir()));
  core::SiteNodeShow view{.Verified = true, .Listing = l};
  EXPECT_EQ(fetchSiteNode(ctx, view, IO(), {}, Dir() + "/").error().text(),
            Dir() + " exists: fetch writes a new folder");
  // The folder has to go, or the redirect case below would be refused for it and not for the
  // redirect.
  std::filesystem::remove_all(Dir());
  // Covers all the refusals above at once: none of them sent a request.
  EXPECT_EQ(Requests(), before);

  // A record redirected off the store's host: refused, nothing left.
  {
    // The target is the same server and port under the name localhost, and it would deliver the
    // same bytes. The host name is the only difference, so the refusal shows that origins are
    // compared by name and not by where they lead.
    std::lock_guard lock(mu_);
    redirects_[StorePath("manifest.json.sig.canary")] =
        "https://localhost:" + std::to_string(port_) + StorePath("manifest.json.sig.canary");
  }
  Result<siteNodeFetched> off = Fetch(l);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().text(),
            "manifest.json.sig.canary: releasemanifest: fetch: a redirect off the store's origin "
            "(localhost:" +
                std::to_string(port_) + ") refused");
  // This refusal comes after requests were sent, so the two checks below show that the partly
  // filled sibling was removed.
  EXPECT_GT(Requests(), before);
  EXPECT_FALSE(std::filesystem::exists(Dir()));
  EXPECT_FALSE(std::filesystem::exists(Dir() + ".partial"));
}

TEST(UnzipOne, EntriesAndNames) {
  testing::Scratch s;
  // Every case lists the hash and size of these 4 bytes. In the last one the entry is "disk!", 5
  // bytes, so it is refused as over its listed size.
  std::string data = "disk";
  struct Case {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string error;
  } cases[] = {
      {{{"a.vhdx", data}}, ""},
      {{{"b.vhdx", data}}, "z.zip holds [\"b.vhdx\"], want only a.vhdx"},
      {{}, "z.zip holds [], want only a.vhdx"},
      {{{"a.vhdx", data}, {"a.vhdx.sig", "s"}},
       "z.zip holds [\"a.vhdx\" \"a.vhdx.sig\"], want only a.vhdx"},
      {{{"a.vhdx", data + "!"}}, "releasemanifest: fetch: a.vhdx is over its listed 4 bytes"},
  };
  for (const Case& c : cases) {
    // Removes the output of an earlier successful case; otherwise the check that a refusal leaves
    // no file would find that one.
    std::filesystem::remove(s.At("a.vhdx"));
    std::string zip = s.At("z.zip");
    if (c.entries.empty()) {
      // libzip writes no file for an empty archive: the 22-byte end record.
      ASSERT_TRUE(WriteFileDurable(zip, std::string("PK\x05\x06", 4) + std::string(18, '\0')));
    } else {
      MakeZip(zip, c.entries);
    }
    Status st = unzipOne(zip, "a.vhdx", Sha256Hex(data), 4, s.At("a.vhdx"));
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(*ReadFile(s.At("a.vhdx")), data);
    } else {
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_FALSE(std::filesystem::exists(s.At("a.vhdx"))) << c.error;
    }
  }
}

// The command around the fetch: its usage refusals and control's answers.
class SiteNodeFetchCommand : public testing::CliTest {};

TEST_F(SiteNodeFetchCommand, UsageAndControlAnswers) {
  const std::string usage = "korvel edge site-node fetch needs --dir <folder>, and no other words";
  struct UsageCase {
    Words words;
  } usages[] = {{{"edge", "site-node", "fetch"}},
                {{"edge", "site-node fetch", "--org", "acme"}},
                {{"edge", "site-node", "fetch", "--dir", "x", "more"}}};
  for (const UsageCase& c : usages) {
    // Missing --dir and a surplus word give the same usage text with exit code 1, printed as JSON
    // on the command's output.
    testing::Outcome r = testing::Exec(c.words);
    EXPECT_EQ(r.code, 1) << r.out;
    EXPECT_EQ(json::Parse(r.out)->as_object().at("error").as_string(), usage);
  }

  std::string answer;
  // The handler captures answer by reference, so each case changes the reply by assigning to it
  // before the command runs.
  auto& api = API([&](const testing::Seen&) { return testing::Reply(answer); });
  std::string profile = MakeProfile(api.URL());
  std::string dir = dir_ + "/node";
  // Code 2 stands for an answer that control gave and that rules out the fetch: an error, or no
  // verified release. Code 1 is for an answer that cannot be decoded, here a string where verified
  // must be a boolean; its decoder text is left open by comparing just the prefix.
  struct Case {
    std::string answer;
    int code;
    std::string error;
  } cases[] = {
      {R"({"ok":false,"error":"you may not see this org","code":"forbidden"})", 2,
       "edge site-node show: you may not see this org"},
      {R"({"ok":true,"result":{"verified":false,"why":"the gate has no listing"}})", 2,
       "control has verified no korvel-site-node release (the gate has no listing): nothing to "
       "fetch"},
      {R"({"ok":true,"result":{"verified":"yes"}})", 1, "edge site-node show: "},
  };
  for (const Case& c : cases) {
    answer = c.answer;
    testing::Outcome r = testing::Exec(
        {"edge", "site-node", "fetch", "--profile", profile, "--org", "org_a", "--dir", dir});
    EXPECT_EQ(r.code, c.code) << r.out;
    std::string error(json::Parse(r.out)->as_object().at("error").as_string());
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    EXPECT_FALSE(std::filesystem::exists(dir));
  }
  // The last request shows which control method the command asks, and that the --org value reaches
  // its body unchanged.
  std::vector<testing::Seen> seen = api.All();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().path, "/v1/admin/edge/site-node show");
  EXPECT_NE(seen.back().body.find("\"org\":\"org_a\""), std::string::npos) << seen.back().body;
}

}  // namespace korvel::cli
