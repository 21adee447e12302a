#include "releasemanifest/fetcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/gotext.h"
#include "base/sha256.h"
#include "net/server.h"
#include "net/test_certs.h"
#include "releasemanifest/test_sitenode.h"
#include "releasemanifest/test_store.h"

namespace korvel::releasemanifest {
namespace {

using testing::EdgeManifest;

// Download refuses a context without a deadline; the 20 seconds also limit a hanging call.
Context Deadline() { return Context::Background().WithTimeout(std::chrono::seconds(20)); }

TEST(ValidStoreTest, Forms) {
  for (std::string_view ok : {"https://get.example", "https://get.example/", "https://h:8443",
                              "file:///D:/standup", "file:///srv/rel"})
    EXPECT_TRUE(ValidStore(ok)) << ok;
  // Each breaks one rule: a path, a query, a user, a scheme other than https, a host in a file
  // URL, and text with no scheme at all.
  for (std::string_view bad :
       {"https://h/x", "https://h?q=1", "https://u@h", "http://h", "file://host/x", "nope"}) {
    Status st = ValidStore(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().text(), "release store " + Quote(bad) +
                                     ": want https://<host> (or file:///<dir> for a standup)");
  }
}

class FileStore : public ::testing::Test {
 protected:
  testing::Store store;
  Fetcher F() {
    Fetcher f{.Store = store.Url() + "/"};  // a trailing slash makes no double slash
    // Signed trust data is judged at the store's time, not at the time the test runs. The lambda
    // holds the fixture, so the Fetcher must not outlive it.
    f.Now = [this] { return store.now; };
    return f;
  }
};

// Covers the normal path, then the checks made before any read, then a manifest stored under the
// wrong version.
TEST_F(FileStore, FetchKind) {
  store.Manifest("edge", "1.2.3", EdgeManifest("1.2.3", 4, 'a'));
  Result<Verified> v = F().Fetch(Deadline(), store.RootPub(), "1.2.3", {});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->role, ReleaseKeyRole::kRelease);
  // The 4 given to EdgeManifest comes back through parsing and verification.
  EXPECT_EQ(v->manifest.counter, 4);
  EXPECT_EQ(v->trust.version, 1);

  // The version is checked before anything is read: an empty store answers
  // the same.
  Fetcher nothing{.Store = "file:///nonexistent-korvel"};
  // "1.2" lacks its third number. Had anything been read first, the missing folder would have
  // given a "not found" error instead.
  EXPECT_EQ(nothing.Fetch(Deadline(), store.RootPub(), "1.2", {}).error().text(),
            "releasemanifest: manifest malformed: version \"1.2\"");
  // The version is valid here, so only the kind can be what is refused.
  EXPECT_EQ(nothing.FetchKind(Deadline(), store.RootPub(), "korvel-x", "1.2.3", {}).error().text(),
            "releasemanifest: manifest kind does not match: no store path for kind \"korvel-x\"");

  // The manifest is signed properly but says 1.2.5 in the 1.2.4 folder, so only the comparison
  // after verification can catch it.
  store.Manifest("edge", "1.2.4", EdgeManifest("1.2.5", 5, 'a'));
  EXPECT_EQ(F().Fetch(Deadline(), store.RootPub(), "1.2.4", {}).error().text(),
            "releasemanifest: manifest malformed: 1.2.4/manifest.json says version 1.2.5");
}

TEST_F(FileStore, MissingObjects) {
  // Canary only: verifies as canary when accepted, else no accepted key.
  store.Manifest("edge", "1.3.0", EdgeManifest("1.3.0", 6, 'b'), false, true);
  // The missing release signature becomes an empty string, and that is what makes the fetcher go
  // on to the canary file.
  Result<Verified> c = F().Fetch(Deadline(), store.RootPub(), "1.3.0", {.AcceptCanary = true});
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->role, ReleaseKeyRole::kCanary);
  // Without AcceptCanary the canary file isn't read, so verification gets two empty signatures and
  // finds no key to accept.
  Result<Verified> nc = F().Fetch(Deadline(), store.RootPub(), "1.3.0", {});
  ASSERT_FALSE(nc);
  EXPECT_TRUE(Is(nc.error(), ErrNoAcceptedKey));
  EXPECT_FALSE(Is(nc.error(), ErrNotFound));  // a missing release signature is no missing object

  // With a release signature, the canary file is never read: a directory in
  // its place would fail the read.
  store.Manifest("edge", "1.3.1", EdgeManifest("1.3.1", 7, 'b'));
  // Opening a directory for reading works but reading it fails, and that error is not "not found",
  // so it would not pass for a missing signature.
  std::filesystem::create_directories(store.dir / "releases/edge/1.3.1/manifest.json.sig.canary");
  EXPECT_TRUE(F().Fetch(Deadline(), store.RootPub(), "1.3.1", {.AcceptCanary = true}));

  // trust.json is the first object read, so the fetch ends there even though the manifest is still
  // in place.
  store.Remove("releases/trust/trust.json");
  Result<Verified> gone = F().Fetch(Deadline(), store.RootPub(), "1.3.1", {});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), ErrNotFound));
  // The URL in the text has a single slash before "releases", although F() adds one to the store's
  // URL.
  EXPECT_EQ(gone.error().text(),
            "releasemanifest: fetch: not found: " + store.Url() + "/releases/trust/trust.json");
}

// One object exactly at the cap and one a byte longer: the first must come back whole, the second
// must fail.
TEST_F(FileStore, Caps) {
  store.Put("a", std::string(kMaxSigBytes, 'x'));
  store.Put("b", std::string(kMaxSigBytes + 1, 'x'));
  EXPECT_EQ(F().get(Deadline(), store.Url() + "/a", kMaxSigBytes)->size(), kMaxSigBytes);
  Result<std::string> over = F().get(Deadline(), store.Url() + "/b", kMaxSigBytes);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "releasemanifest: fetch: " + store.Url() + "/b is over 4096 bytes");
  // A caller can match the narrow cause or the general fetch error.
  EXPECT_TRUE(Is(over.error(), ErrTooLarge));
  EXPECT_TRUE(Is(over.error(), ErrFetch));
}

// The store over HTTPS: files of the tree, plus redirects and fixed answers.
class HttpsStore : public ::testing::Test {
 protected:
  void SetUp() override {
    net::testing::Issue(ca_, "ca", nullptr, true);
    net::testing::Issue(cert_, "store", &ca_, false, "IP:127.0.0.1,DNS:localhost");
    server_ = std::make_unique<net::HttpServer>(
        net::ServerOptions{}, net::Handler([this](const net::Request& r) { return Serve(r); }));
    // Port 0 lets the system choose a free port, so base_ can only be built after listening has
    // begun.
    port_ =
        *server_->ListenTls("127.0.0.1:0", {.cert_pem = cert_.cert_pem, .key_pem = cert_.key_pem});
    base_ = "https://127.0.0.1:" + std::to_string(port_);
  }

  // Special paths are matched first; anything else is looked up in the store's tree, and a file
  // that can't be read gives 404.
  net::Response Serve(const net::Request& r) {
    std::string path = r.target;
    auto redirect = [](std::string to) {
      net::Response resp = net::MakeResponse(302, "text/plain", "");
      resp.headers.Set("Location", to);
      return resp;
    };
    if (path.starts_with("/hops/")) {  // /hops/N/<path>: N more redirects, then the file
      // For "/hops/3/a", stoi reads 3 and stops at the slash, and rest is "/a", so the answer
      // points to "/hops/2/a". At 0 it points to "/a" itself.
      int n = std::stoi(path.substr(6));
      std::string rest = path.substr(path.find('/', 6));
      return redirect(n > 0 ? "/hops/" + std::to_string(n - 1) + rest : rest);
    }
    if (path == "/off-host") return redirect("https://localhost:" + std::to_string(port_) + "/a");
    // Nothing has to listen on port 1: the redirect must be refused before a connection is tried.
    if (path == "/off-port") return redirect("https://127.0.0.1:1/a");
    // Matched by prefix, so "/to-http/fcos.zip" works too. Host and port stay the same and only
    // the scheme changes.
    if (path.starts_with("/to-http"))
      return redirect("http://127.0.0.1:" + std::to_string(port_) + "/a");
    if (path == "/boom") return net::MakeResponse(500, "text/plain", "no");
    Result<std::string> data = ReadFile((store.dir / path.substr(1)).string());
    if (!data) return net::MakeResponse(404, "text/plain", "missing");
    return net::MakeResponse(200, "application/octet-stream", *data);
  }

  Fetcher F() {
    net::ClientOptions o;
    // The client has to be given the test's own authority, or the server's certificate would not
    // verify.
    o.tls.ca_pem = ca_.cert_pem;
    Fetcher f{.Store = base_, .HTTP = o};
    f.Now = [this] { return store.now; };
    return f;
  }

  testing::Store store;
  net::testing::Issued ca_, cert_;
  // Declared after store, so it is destroyed first and its handler can't read a store that is
  // already gone.
  std::unique_ptr<net::HttpServer> server_;
  uint16_t port_ = 0;
  std::string base_;
};

// The same fetch as from a folder, now over TLS, followed by the mapping of statuses to errors and
// the cap on a streamed body.
TEST_F(HttpsStore, FetchAndStatuses) {
  store.Manifest("edge", "2.0.0", EdgeManifest("2.0.0", 9, 'c'));
  Result<Verified> v = F().Fetch(Deadline(), store.RootPub(), "2.0.0", {});
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->manifest.version, "2.0.0");

  Result<std::string> missing = F().get(Deadline(), base_ + "/nope", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), ErrNotFound));
  // A 500 is reported with its status and is not turned into "not found".
  EXPECT_EQ(F().get(Deadline(), base_ + "/boom", 10).error().text(),
            "releasemanifest: fetch: GET " + base_ + "/boom: HTTP 500");

  store.Put("cap", std::string(100, 'x'));
  EXPECT_EQ(F().get(Deadline(), base_ + "/cap", 100)->size(), 100u);
  // With cap 99 the sink has room for 100 bytes, takes all of them and then sees 100 > 99. At cap
  // 100, the same body fits.
  EXPECT_EQ(F().get(Deadline(), base_ + "/cap", 99).error().text(),
            "releasemanifest: fetch: " + base_ + "/cap is over 99 bytes");
}

TEST_F(HttpsStore, Redirects) {
  store.Put("a", "A");
  EXPECT_EQ(*F().get(Deadline(), base_ + "/hops/3/a", 10), "A");  // four redirects
  // hops/4 to hops/0 are five requests, all answered with a redirect, so the limit is reached
  // before "/a" is asked for.
  Result<std::string> five = F().get(Deadline(), base_ + "/hops/4/a", 10);
  ASSERT_FALSE(five);
  EXPECT_EQ(five.error().text(), "releasemanifest: fetch: too many redirects");
  // The same server and port under another name: the origin is compared as text, not by where it
  // leads.
  EXPECT_EQ(F().get(Deadline(), base_ + "/off-host", 10).error().text(),
            "releasemanifest: fetch: a redirect off the store's origin (localhost:" +
                std::to_string(port_) + ") refused");
  EXPECT_EQ(F().get(Deadline(), base_ + "/off-port", 10).error().text(),
            "releasemanifest: fetch: a redirect off the store's origin (127.0.0.1:1) refused");
  // Host and port match the store here, so this checks the scheme half of the rule.
  Result<std::string> http = F().get(Deadline(), base_ + "/to-http", 10);
  ASSERT_FALSE(http);
  EXPECT_TRUE(http.error().text().find("off the store's origin") != std::string::npos)
      << http.error().text();
}

// Follows DownloadFile and Download over HTTPS: first files from the store itself, then a file
// whose entry carries its own URL.
TEST_F(HttpsStore, Downloads) {
  std::string helper = "Write-Host hello\n";
  SiteNode sn{.Version = "1.2.3"};
  sn.Files["helper"] = FileEntry{.name = "New-KorvelSiteNode.ps1",
                                 .sha256 = Sha256Hex(helper),
                                 .size = static_cast<int64_t>(helper.size())};
  sn.Files["readme"] =
      FileEntry{.name = "README.md", .sha256 = Sha256Hex(std::string("r")), .size = 1};
  sn.Files["fcos-base-zip"] = FileEntry{.name = "fcos.zip",
                                        .sha256 = std::string(64, 'c'),
                                        .size = 10,
                                        .url = "https://builds.coreos.fedoraproject.org/fcos.zip"};
  store.Put("releases/site-node/1.2.3/New-KorvelSiteNode.ps1", helper);
  store.Put("releases/site-node/1.2.3/README.md", "rX");  // one byte over its listing
  std::string out = (store.dir / "helper.ps1").string();

  // Refused before the listing is looked at, so nothing is requested from the server.
  EXPECT_EQ(F().DownloadFile(Context::Background(), sn, "helper", out).error().text(),
            "releasemanifest: fetch: a download needs a context with a deadline");
  ASSERT_TRUE(F().DownloadFile(Deadline(), sn, "helper", out));
  EXPECT_EQ(*ReadFile(out), helper);

  // A Content-Length that differs from the listing ends it before the body.
  std::string readme = (store.dir / "README.md.out").string();
  EXPECT_EQ(F().DownloadFile(Deadline(), sn, "readme", readme).error().text(),
            "releasemanifest: fetch: README.md has Content-Length 2, listed 1");
  EXPECT_FALSE(std::filesystem::exists(readme));
  // The partial file was already created when the length was compared, so its absence shows that
  // the failure path removed it.
  EXPECT_FALSE(std::filesystem::exists(readme + ".partial"));

  // The upstream table of the test points the zip at this server; a
  // redirect to plain http is off its hosts.
  Fetcher up = F();
  std::string host = "127.0.0.1:" + std::to_string(port_);
  // The host is listed with its port, because redirect targets are compared as host and port
  // together.
  up.upstream = UpstreamTable{{"fcos-base-zip", {host}}, {"kvpctl-zip", {"github.com"}}};
  sn.Files["fcos-base-zip"].url = base_ + "/to-http/fcos.zip";
  store.Put("fcos.zip", "0123456789");
  // The writer can discard its input, since the redirect is refused before a body arrives.
  Status st = up.Download(Deadline(), sn, "fcos-base-zip", [](std::string_view) { return Ok(); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "releasemanifest: fetch: a redirect to http://" + host +
                                   " is off fcos-base-zip's hosts");
  // Straight from an allowed host, with one byte more than listed: caught.
  sn.Files["fcos-base-zip"].url = base_ + "/fcos.zip";
  sn.Files["fcos-base-zip"].size = 9;
  // The digest fits the first nine bytes, so the listing agrees with itself and only the length of
  // the answer gives the file away.
  sn.Files["fcos-base-zip"].sha256 = Sha256Hex(std::string("012345678"));
  std::string zip = (store.dir / "fcos.out").string();
  st = up.DownloadFile(Deadline(), sn, "fcos-base-zip", zip);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "releasemanifest: fetch: fcos.zip has Content-Length 10, listed 9");
  EXPECT_FALSE(std::filesystem::exists(zip + ".partial"));
}

class Downloads : public ::testing::Test {
 protected:
  testing::Store store;
  // The digest comes from data and the size is given separately, so a test can describe a file
  // that differs from the stored one in either.
  SiteNode Listing(std::string_view data, int64_t size) {
    SiteNode sn{.Version = "1.2.3"};
    sn.Files["readme"] = FileEntry{.name = "README.md", .sha256 = Sha256Hex(data), .size = size};
    return sn;
  }
};

TEST_F(Downloads, LocalStoreChecksAndPartialFile) {
  std::string data = "hello readme";
  store.Put("releases/site-node/1.2.3/README.md", data);
  // No clock is set, because a download doesn't read trust.json.
  Fetcher f{.Store = store.Url()};
  std::string out = (store.dir / "README.md").string();
  struct Case {
    std::string name;
    SiteNode sn;
    std::string want;
  };
  // Right length, one letter changed: the copy passes both size checks and fails only at the
  // digest.
  SiteNode flipped = Listing(data, static_cast<int64_t>(data.size()));
  flipped.Files["readme"].sha256 = Sha256Hex(std::string("hellO readme"));
  // The stored file has 12 bytes. Listed as 11, the copy takes all 12 and is over; listed as 13,
  // it ends at 12 and is short.
  std::vector<Case> cases = {
      {"short listing", Listing(data.substr(0, 11), 11),
       "releasemanifest: fetch: README.md is over its listed 11 bytes"},
      {"long listing", Listing(data + "!", 13),
       "releasemanifest: fetch: README.md is 12 bytes, listed 13"},
      {"flipped", flipped,
       "releasemanifest: fetch: README.md: sha256 " + Sha256Hex(data) + ", listed " +
           Sha256Hex(std::string("hellO readme"))},
  };
  for (const Case& c : cases) {
    Status st = f.DownloadFile(Deadline(), c.sn, "readme", out);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().text(), c.want) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out)) << c.name;
    EXPECT_FALSE(std::filesystem::exists(out + ".partial")) << c.name;
  }
  // Uses the same path as the failed cases. A partial file left by one of them would make the
  // exclusive create fail here.
  ASSERT_TRUE(f.DownloadFile(Deadline(), Listing(data, 12), "readme", out));
  EXPECT_EQ(*ReadFile(out), data);

  // A partial file left behind blocks the next run and stays untouched.
  std::string other = (store.dir / "again.md").string();
  store.Put("again.md.partial", "left");
  // The listing is correct, so the leftover file is the only reason to fail.
  EXPECT_FALSE(f.DownloadFile(Deadline(), Listing(data, 12), "readme", other));
  EXPECT_EQ(*ReadFile(other + ".partial"), "left");

  // A reader that fails: both the sentinel and the cause are matchable.
  const Error cause = NewError("disk gone");
  // The reader fails on its first call, so the listed size and digest are never compared and the
  // reader's error is what comes back.
  Status st = CopyVerified([](std::string_view) { return Ok(); },
                           [&](char*, size_t) -> Result<size_t> { return Fail(cause); }, "x", 1,
                           std::string(64, 'a'));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "releasemanifest: fetch: x: disk gone");
  EXPECT_TRUE(Is(st.error(), ErrFetch));
  EXPECT_TRUE(Is(st.error(), cause));
}

// An upstream host on a second loopback address, OpenSSL's own test server
// streaming a file of more than 2 GiB with no Content-Length: the copy
// never holds it, and a listing one byte short stops one byte past it.
TEST(UpstreamStream, MultiGiB) {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/korvel-upstream-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  net::testing::Issued ca, cert;
  net::testing::Issue(ca, "ca", nullptr, true);
  net::testing::Issue(cert, "upstream", &ca, false, "IP:127.0.0.2");
  ASSERT_TRUE(WriteFileDurable((dir / "cert.pem").string(), cert.cert_pem));
  ASSERT_TRUE(WriteFileDurable((dir / "key.pem").string(), cert.key_pem, 0600));
  // 2^31 + 1 = 2147483649 bytes, two more than a signed 32-bit integer can hold, so a count kept
  // in one would show up here.
  const int64_t n = (int64_t{2} << 30) + 1;
  std::ofstream(dir / "kvpctl.zip").close();  // sparse: no disk is written
  std::filesystem::resize_file(dir / "kvpctl.zip", static_cast<uintmax_t>(n));
  Sha256Hasher h;
  std::string zeros(1 << 20, '\0');
  // 2048 rounds of 1 MiB leave one byte. The last round hashes just that byte, and left then drops
  // below zero and ends the loop.
  for (int64_t left = n; left > 0; left -= static_cast<int64_t>(zeros.size()))
    h.Update(std::string_view(zeros).substr(
        0, static_cast<size_t>(std::min<int64_t>(left, zeros.size()))));
  const std::string sha = HexEncode(h.Finish());

  // A free port on 127.0.0.2, then the server on it.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  // 0x7f000002 is 127.0.0.2. Port 0 asks the system for a free one, which getsockname writes back
  // into addr for the connect loop below.
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {.s_addr = htonl(0x7f000002)}};
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  const std::string host = "127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
  // The child only changes directory and runs openssl. On failure it leaves through _exit, so it
  // doesn't run the test program's exit handlers.
  pid_t pid = ::fork();
  if (pid == 0) {
    // The server looks up requested files, and the two relative .pem names, in its current
    // directory.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execlp("openssl", "openssl", "s_server", "-WWW", "-quiet", "-accept", host.c_str(), "-cert",
             "cert.pem", "-key", "key.pem", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool up = false;
  // Tries for about ten seconds, 500 times 20 ms, with a new socket for each attempt.
  for (int i = 0; i < 500 && !up; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    up = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(up) << "openssl s_server did not start";

  net::ClientOptions o;
  o.tls.ca_pem = ca.cert_pem;
  // Set along with the context's five minutes, so that neither limit cuts off a transfer of this
  // size too early.
  o.timeout = std::chrono::minutes(5);
  // The store's host is never contacted: the key has a host in the upstream table, so the entry's
  // own URL is used.
  Fetcher f{.Store = "https://store.example", .HTTP = o};
  f.upstream = UpstreamTable{{"kvpctl-zip", {host}}, {"fcos-base-zip", {"builds.example"}}};
  SiteNode sn{.Version = "1.2.3"};
  // Only the size varies between the two runs; the digest stays that of the whole file.
  auto listed = [&](int64_t size) {
    sn.Files["kvpctl-zip"] = FileEntry{.name = "kvpctl.zip",
                                       .sha256 = sha,
                                       .size = size,
                                       .url = "https://" + host + "/kvpctl.zip"};
  };
  int64_t got = 0;
  // Counts the bytes and drops them, so the test doesn't hold the file either.
  Writer count = [&](std::string_view p) {
    got += static_cast<int64_t>(p.size());
    return Ok();
  };
  Context ctx = Context::Background().WithTimeout(std::chrono::minutes(5));
  listed(n);
  Status st = f.Download(ctx, sn, "kvpctl-zip", count);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(got, n);
  // With n - 1 listed, the copy may take n bytes, which is the whole file. Its digest would even
  // match, so the size check alone has to refuse it.
  listed(n - 1);
  got = 0;
  st = f.Download(ctx, sn, "kvpctl-zip", count);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "releasemanifest: fetch: kvpctl.zip is over its listed " +
                                   std::to_string(n - 1) + " bytes");
  EXPECT_EQ(got, n);  // the listed size and one byte: nothing more was passed on

  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace korvel::releasemanifest
