/*
 * Exercises the life of a client profile: encoding to JSON, parsing with its checks, writing and
 * saving to disk, and turning into an admin client. Most tests start from Software(key, ctr),
 * change a few members, and compare exact text or error messages, so a wording change in the
 * library shows up here. Disk tests work in the fixture's scratch directory and read the file back
 * with Load. Where a failure has to be provoked, a test replaces the object behind fileOps() with
 * one that overrides a single step and leaves the others real. Table tests mark success with an
 * empty expected error.
 */
#include "cliprofile/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>

#include "base/file.h"
#include "base/json.h"
#include "cliprofile/counter.h"
#include "cliprofile/test_scratch.h"
#include "devkey/devkey.h"
#include "protocol/client_version.h"

namespace korvel::cliprofile {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

// The stored form of the seed that Software() uses by default. It is spliced into the expected
// JSON and serves as the valid seed in the parse tables, so it must stay in step with the
// fixture's default key.
const std::string kSeed7 = "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=";

// Matches ".tmp-" anywhere in a file name, directly in dir and not in subdirectories. Iteration
// order is unspecified, so callers test only whether the list is empty.
std::vector<std::string> TempLeftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().find(".tmp-") != std::string::npos)
      out.push_back(e.path().string());
  return out;
}

class CliprofileFile : public Scratch {};

TEST_F(CliprofileFile, WritesMembersInOrderIndentedWithoutFinalNewline) {
  Profile p = Software();
  p.Org = "a<b";
  p.session = "s1";
  p.SSO = signin::SSO{"https://login.example.com", "cid", ""};
  p.PasskeyID = {1, 2};
  p.Statement = Carried{"env", 1, 2, ""};
  const std::string path = Path("p.json");
  ASSERT_TRUE(p.write(path));
  EXPECT_EQ(Read(path), R"({
  "api": "https://api.example.com",
  "aud": "ctl_1",
  "org": "a\u003cb",
  "ctr": 0,
  "sso": {
    "issuer": "https://login.example.com",
    "client_id": "cid",
    "api_scope": ""
  },
  "passkey_id": "AQI=",
  "home_statement": {
    "env": "env",
    "iat": 1,
    "not_after": 2
  },
  "seed": ")" + kSeed7 + R"(",
  "session": "s1"
})");
  // A successful write records where the profile now lives; the failed write tested further down
  // leaves this member empty.
  EXPECT_EQ(p.path, path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions. The file holds the private seed,
  // so group and others must get no access.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(TempLeftovers(dir_).empty());

  Result<Profile> back = Load(path);
  ASSERT_TRUE(back) << back.error().text();
  // Comparing the encoded text covers the stored members in one step; the two checks after it name
  // the secret ones, so that a failure points at them.
  EXPECT_EQ(encode(*back), encode(p));
  EXPECT_EQ(back->seed, p.seed);
  EXPECT_EQ(back->session, "s1");
}

// Sets the optional members together, so that a member forgotten in either encode or parse breaks
// the key list or the round trip. A new stored member needs a line here and a place in the list.
TEST_F(CliprofileFile, EveryMemberSetStandsInTheStoredOrderAndRoundTrips) {
  Profile p = Software(7, 3);
  p.KeyName = "Korvel admin org_a abcdefgh";
  p.KeyStore = "browser";
  p.session = "s";
  p.RPID = "example.com";
  p.RPOrigin = "https://example.com";
  p.SSO = signin::SSO{"i", "c", "a"};
  p.Ident = "alice@example.com";
  p.PasskeyID = {1};
  p.LinuxTokenStore = "keyring";
  p.Another = true;
  p.Home = HomeSeat{"/h.json", "https://home", "ctl_h", "org_h"};
  p.Statement = Carried{"env", 1, 2, "AA"};
  p.ClipMS = 60'000;
  p.Hold = StatementHold{5, "refused", "no"};
  const std::string text = encode(p);
  Result<boost::json::value> v = json::Parse(text);
  ASSERT_TRUE(v && v->is_object());
  std::vector<std::string> keys;
  // Boost.JSON objects iterate in insertion order, which for parsed text is the order in the text;
  // that is what lets this loop check the order of the members.
  for (const auto& kv : v->as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "api", "aud", "org", "key_name", "key_store", "ctr", "rp_id", "rp_origin",
                      "sso", "ident", "passkey_id", "linux_token_store", "another", "home",
                      "home_statement", "clip_ms", "statement_hold", "seed", "session"}));
  // The path given to parse is a label here: the profile comes from the text, and the path ends up
  // in back->path and, on failure, in the error message.
  Result<Profile> back = parse("/x/p.json", text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(encode(*back), text);
  EXPECT_EQ(back->Hold, p.Hold);
  EXPECT_EQ(back->Home, p.Home);
  EXPECT_EQ(back->path, "/x/p.json");
}

TEST_F(CliprofileFile, ParseChecksWhatALoadableProfileNeeds) {
  const std::string P = "/x/p.json";
  // One byte short of the 32 that a seed needs, so it decodes well and is still refused as
  // incomplete.
  const std::string seed31 = StdB64Encode(Bytes(31, 1));
  struct Case {
    std::string text;
    std::string want_err;  // empty: loads
  };
  // An incomplete profile is one with a short seed, an empty aud, or neither a seed nor a key
  // name. The relying party is checked once key_name is set, and errors from base64 or JSON
  // decoding keep their own text behind the profile's path.
  const std::vector<Case> cases = {
      {R"({"api":"https://api.example.com","aud":"ctl","seed":")" + seed31 + R"("})",
       "profile /x/p.json is incomplete"},
      {R"({"api":"https://api.example.com","aud":"","seed":")" + kSeed7 + R"("})",
       "profile /x/p.json is incomplete"},
      {R"({"api":"https://api.example.com","aud":"ctl"})", "profile /x/p.json is incomplete"},
      {R"({"api":"https://api.example.com","aud":"ctl","key_name":"k","rp_id":"10.0.0.1"})",
       "profile /x/p.json: cliprofile: passkey relying party: \"10.0.0.1\" is an IP address, and "
       "a passkey needs a domain"},
      // A software profile is never checked for its relying party.
      {R"({"api":"https://api.example.com","aud":"ctl","rp_origin":"http://x:1/y","seed":")" +
           kSeed7 + R"("})",
       ""},
      {R"({"api":"https://api.example.com","aud":"ctl","seed":"%%%"})",
       "profile /x/p.json: illegal base64 data at input byte 0"},
      {R"({"api":"https://api.example.com","aud":"ctl","ctr":"1","seed":")" + kSeed7 + R"("})",
       "profile /x/p.json: json: cannot unmarshal string into field File.ctr of type uint64"},
  };
  for (const Case& c : cases) {
    Result<Profile> p = parse(P, c.text);
    if (c.want_err.empty()) {
      EXPECT_TRUE(p) << c.text << ": " << p.error().text();
      // p holds a value here, so the error checks below must not run: calling error() on a
      // successful result is not allowed.
      continue;
    }
    ASSERT_FALSE(p) << c.text;
    EXPECT_EQ(p.error().text(), c.want_err);
  }
  // Picks the IP address case by its index, so rows put in before it shift this check to another
  // case. It shows that adding the path to the message keeps the sentinel recognisable to Is.
  Result<Profile> ip = parse(P, cases[3].text);
  EXPECT_TRUE(Is(ip.error(), kErrRelyingParty));
}

// Names match without regard to case, in nested objects too, and duplicates resolve to the last
// one: "ctr":3 followed by "CTR":5 loads as 5. Saving writes known members under their standard
// names, so "extra" does not survive.
TEST_F(CliprofileFile, ReadsNamesInAnyCaseTakesTheLastAndDropsUnknownOnSave) {
  const std::string path = Path("p.json");
  Write(
      path,
      R"({"API":"https://api.example.com","Aud":"ctl","SEED":")" + kSeed7 +
          R"(","ctr":3,"CTR":5,"extra":true,"Home":{"PATH":"/h.json","api":"a","aud":"b","org":"c"}})");
  Result<Profile> p = Load(path);
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(p->API, "https://api.example.com");
  EXPECT_EQ(p->Ctr, 5u);
  ASSERT_TRUE(p->Home);
  EXPECT_EQ(p->Home->path, "/h.json");
  ASSERT_TRUE(p->Save(path));
  EXPECT_EQ(Read(path).find("extra"), std::string::npos);
  EXPECT_NE(Read(path).find("\"ctr\": 5"), std::string::npos);
}

TEST_F(CliprofileFile, CarriedTrustIsCheckedAndABadOneDroppedAtLoad) {
  const std::string ok8192(8192, 'A');
  struct Case {
    std::string trust, want;
  };
  // The limit is inclusive: 8192 characters pass and 8193 fail. As 8193 leaves a remainder of 1
  // when divided by 4, that text is also impossible as base64, so getting the size message shows
  // that the length is tested first. The last two rows fail for padding and for "+", which belongs
  // to the standard alphabet and not to the URL one.
  const std::vector<Case> cases = {
      {"", ""},
      {ok8192, ""},
      {ok8192 + "A", "your home's trust doc is over 8192 bytes"},
      {"abc=", "your home's trust doc isn't base64url"},
      {"a+b", "your home's trust doc isn't base64url"},
  };
  for (const Case& c : cases) {
    Status st = checkTrust(c.trust);
    EXPECT_EQ(st ? "" : st.error().text(), c.want) << c.trust.size();
  }

  Profile p = Software();
  // write stores the bad trust without complaint, and Load then blanks that one member. The
  // statement around it stays, so a damaged trust doc does not cost the user the profile.
  p.Statement = Carried{"env", 1, 2, "abc="};
  const std::string path = Path("p.json");
  ASSERT_TRUE(p.write(path));
  Result<Profile> back = Load(path);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(back->Statement);
  EXPECT_EQ(back->Statement->trust, "");
  EXPECT_EQ(back->Statement->env, "env");
}

TEST_F(CliprofileFile, RelyingParty) {
  struct Case {
    std::string api, rp_id, rp_origin;
    std::string want_id, want_origin, want_err;  // want_err without the sentinel's prefix
  };
  const std::vector<Case> cases = {
      {"https://api.example.com", "", "", "api.example.com", "https://api.example.com", ""},
      {"https://API.Example.com.:8443/x", "", "", "api.example.com", "https://api.example.com", ""},
      {"https://api.example.co.uk", "Example.CO.uk.", "", "example.co.uk", "https://example.co.uk",
       ""},
      {"https://api.example.co.uk", "co.uk", "", "", "",
       "\"co.uk\" is at or above a public suffix (the registrable domain is \"example.co.uk\")"},
      {"http://localhost:8080", "", "", "localhost", "https://localhost", ""},
      {"https://10.0.0.1", "", "", "", "",
       "\"10.0.0.1\" is an IP address, and a passkey needs a domain"},
      {"https://api.example.com", "other.com", "", "", "",
       "\"other.com\" is neither the controller's host (api.example.com) nor a parent of it"},
      {"api.example.com", "", "", "", "", "the profile's API \"api.example.com\" has no host"},
      {"https://api.example.com", "", "HTTPS://API.EXAMPLE.COM", "api.example.com",
       "HTTPS://API.EXAMPLE.COM", ""},
      {"https://api.example.com", "example.com", "https://console.example.com", "example.com",
       "https://console.example.com", ""},
      {"https://api.example.com", "", "https://api.example.com:443", "", "",
       "origin \"https://api.example.com:443\" must be exactly https://<host> (no user, port, "
       "path, "
       "query or fragment)"},
      {"https://api.example.com", "", "https://api.example.com/", "", "",
       "origin \"https://api.example.com/\" must be exactly https://<host> (no user, port, path, "
       "query or fragment)"},
      {"https://api.example.com", "", "https://api.example.com?", "", "",
       "origin \"https://api.example.com?\" must be exactly https://<host> (no user, port, path, "
       "query or fragment)"},
      {"https://api.example.com", "", "https://u@api.example.com", "", "",
       "origin \"https://u@api.example.com\" must be exactly https://<host> (no user, port, path, "
       "query or fragment)"},
      {"https://api.example.com", "", "http://api.example.com", "", "",
       "origin \"http://api.example.com\" must be exactly https://<host> (no user, port, path, "
       "query or fragment)"},
      {"https://api.example.com", "", "https://evil.com", "", "",
       "origin \"https://evil.com\" isn't on the rpId api.example.com or a name under it"},
  };
  for (const Case& c : cases) {
    Profile p = Software();
    p.API = c.api;
    p.RPID = c.rp_id;
    p.RPOrigin = c.rp_origin;
    Result<RelyingParty> rp = p.RP();
    const std::string at = c.api + " " + c.rp_id + " " + c.rp_origin;
    if (!c.want_err.empty()) {
      ASSERT_FALSE(rp) << at;
      // The table holds only the part that differs; the sentinel's text is put in front here, and
      // Is confirms that the match does not rest on wording alone.
      EXPECT_EQ(rp.error().text(), "cliprofile: passkey relying party: " + c.want_err) << at;
      EXPECT_TRUE(Is(rp.error(), kErrRelyingParty)) << at;
      continue;
    }
    ASSERT_TRUE(rp) << at << ": " << rp.error().text();
    EXPECT_EQ(rp->id, c.want_id) << at;
    EXPECT_EQ(rp->origin, c.want_origin) << at;
    EXPECT_EQ(rp->name, "Korvel");
  }
}

// A write must be all or nothing: whichever step fails, the old file keeps its bytes, the
// temporary is removed and the error reaches the caller unchanged.
TEST_F(CliprofileFile, AFailedWriteLeavesThePreviousFileAndNoTemporary) {
  const std::string path = Path("p.json");
  Profile old = Software(7, 1);
  ASSERT_TRUE(old.write(path));
  const std::string before = Read(path);

  // Overrides the sync alone, so the other operations still act on the real directory and a
  // temporary left behind would be seen.
  struct SyncFails final : SystemFileOps {
    Status sync_file(int, const std::string&) const override { return Fail("disk gone"); }
  };
  fileOps() = std::make_shared<SyncFails>();
  Profile next = Software(7, 2);
  Status st = next.write(path);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "disk gone");
  EXPECT_EQ(Read(path), before);
  EXPECT_TRUE(TempLeftovers(dir_).empty());
  // The path is taken over only after success; otherwise the profile would claim a file that holds
  // different contents.
  EXPECT_EQ(next.path, "");

  // Lets the sync succeed and fails at the rename, the step that would have replaced the old file.
  struct RenameFails final : SystemFileOps {
    Status rename(const std::string&, const std::string&) const override {
      return Fail("rename refused");
    }
  };
  fileOps() = std::make_shared<RenameFails>();
  ASSERT_FALSE(next.write(path));
  EXPECT_EQ(Read(path), before);
  EXPECT_TRUE(TempLeftovers(dir_).empty());
}

TEST_F(CliprofileFile, BusyRenamesAreRetriedFifteenTimes) {
  const Error busy = NewError("sharing violation");
  // Renames (and reads) that fail busy the first fail_times calls; busy is
  // the platform's busy error.
  class Busy final : public SystemFileOps {
   public:
    Busy(Error busy, int fail_times) : busy_(std::move(busy)), fail_times_(fail_times) {}
    // Is looks through wrapping, so the numbered errors that rename returns below still count as
    // busy and lead to a retry.
    bool busy(const Error& e) const override { return Is(e, busy_); }
    Status rename(const std::string& from, const std::string& to) const override {
      // The call number goes into the error text, which lets the test tell which attempt's error
      // the caller finally gets.
      if (++calls <= fail_times_) return Fail(Error::Wrap(busy_, std::to_string(calls.load())));
      return SystemFileOps::rename(from, to);
    }
    Result<std::string> read(const std::string&) const override {
      ++calls;
      return Fail("broken disk");
    }
    // Mutable because the overridden operations are const and still have to count their calls.
    mutable std::atomic<int> calls = 0;

   private:
    Error busy_;
    int fail_times_;
  };
  // Sixteen attempts are one first try plus fifteen retries. With 15 busy answers the sixteenth
  // call succeeds; with 16 the retries run out, and the error returned is that of the last
  // attempt, "sharing violation: 16".
  for (int fail_times : {15, 16}) {
    auto ops = std::make_shared<Busy>(busy, fail_times);
    fileOps() = ops;
    const std::atomic<int>& calls = ops->calls;
    // The steady clock cannot jump with changes of the system time. Only a lower bound is checked,
    // since sleeps may run longer than asked on a loaded machine.
    const auto start = std::chrono::steady_clock::now();
    Status st = Software().write(Path("p.json"));
    const auto slept = std::chrono::steady_clock::now() - start;
    if (fail_times == 15) {
      EXPECT_TRUE(st) << st.error().text();
      EXPECT_EQ(calls, 16);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), "sharing violation: 16");
      EXPECT_EQ(calls, 16);
      // 1+2+...+128 ms, then seven sleeps of 200 ms.
      EXPECT_GE(slept, std::chrono::milliseconds(1655));
      EXPECT_TRUE(TempLeftovers(dir_).empty());
    }
  }
  // Another error is not retried.
  auto ops = std::make_shared<Busy>(busy, 0);
  // With zero failures set, read still returns "broken disk", which does not wrap the busy error,
  // so one call must be the total.
  fileOps() = ops;
  EXPECT_FALSE(readFile(Path("p.json")));
  EXPECT_EQ(ops->calls, 1);
}

// Save compares with what is on disk and keeps the higher counter when the key is the same. Saving
// 4 over 12 with key 7 gives 12, both in the file and in the profile in memory. Under another key
// the 12 means nothing, so 4 stands, as it does when the file is absent or unparsable.
TEST_F(CliprofileFile, SaveNeverLowersTheCounterOfTheSameKey) {
  const std::string path = Path("p.json");
  struct Case {
    std::string name;
    // The lambdas must return void, because ASSERT_TRUE inside them expands to a plain return.
    std::function<void()> setup;  // what stands at path before the save
    uint8_t key = 7;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"same key, higher", [&] { ASSERT_TRUE(Software(7, 12).write(path)); }, 7, 12},
      {"other key", [&] { ASSERT_TRUE(Software(8, 12).write(path)); }, 7, 4},
      {"no file", [&] { fs::remove(path); }, 7, 4},
      {"not a profile", [&] { Write(path, "garbage"); }, 7, 4},
  };
  for (const Case& c : cases) {
    c.setup();
    Profile p = Software(c.key, 4);
    ASSERT_TRUE(p.Save(path)) << c.name;
    EXPECT_EQ(p.Ctr, c.want) << c.name;
    Result<Profile> back = Load(path);
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(back->Ctr, c.want) << c.name;
  }

  // A file that is there but can't be read is left alone.
  const std::string dir_path = Path("d.json");
  // A directory at the path exists but fails to read, unlike a missing file or garbage text. Save
  // cannot know the old counter then, so it stops instead of risking a lower one.
  fs::create_directory(dir_path);
  Status st = Software(7, 4).Save(dir_path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("profile " + dir_path +
                                            ": its saved counter can't be read, so it was left as "
                                            "it was: read " +
                                            dir_path))
      << st.error().text();
  EXPECT_TRUE(fs::is_directory(dir_path));

  // A named key with a bad relying party is refused before anything else.
  Profile named = Software();
  // Without a seed and with a key name, this counts as a named-key profile, which makes Save check
  // the relying party. The missing .lock file afterwards shows that the refusal came before
  // locking.
  named.seed.clear();
  named.KeyName = "k";
  named.RPID = "10.0.0.1";
  Status bad = named.Save(Path("n.json"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrRelyingParty));
  EXPECT_FALSE(fs::exists(Path("n.json.lock")));
}

TEST_F(CliprofileFile, ClientCarriesTheProfileAndKeepStoresItBack) {
  // The version is process-wide state and has to be set before Client() is called, which copies it
  // into the client checked below.
  protocol::SetProcessClientVersion({"korvel-cli", "1.2.3"});
  const std::string path = Path("p.json");
  Profile p = Software(7, 41);
  p.session = "sess_1";
  ASSERT_TRUE(p.write(path));
  Result<Profile> loaded = Load(path);
  ASSERT_TRUE(loaded);
  Result<adminclient::Client> c = loaded->Client();
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->BaseURL, "https://api.example.com");
  EXPECT_EQ(c->Aud, "ctl_1");
  EXPECT_EQ(c->Org, "org_a");
  EXPECT_EQ(c->Session, "sess_1");
  ASSERT_TRUE(c->Version);
  EXPECT_EQ(*c->Version, (protocol::ClientVersion{"korvel-cli", "1.2.3"}));
  // Builds the expected public key from 32 bytes of 7, independently of the profile, to prove that
  // the client signs with the profile's own seed.
  std::array<uint8_t, 32> seed{};
  seed.fill(7);
  EXPECT_EQ(c->Key->Public(),
            protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed))->Public());

  // The counter reserves in the file before handing a value out.
  Result<uint64_t> next = c->Counter->Take();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_EQ(*next, 42u);
  EXPECT_EQ(Load(path)->Ctr, 42u);

  c->Session = "sess_2";
  // Keep writes the client's changed session back and must not undo the reservation: the counter
  // stays at 42 although the profile was loaded with 41.
  ASSERT_TRUE(loaded->Keep(path, *c));
  Result<Profile> kept = Load(path);
  EXPECT_EQ(kept->Ctr, 42u);
  EXPECT_EQ(kept->session, "sess_2");

  // A profile never read or written counts in memory only.
  Profile mem = Software(7, 5);
  Result<adminclient::Client> mc = mem.Client();
  ASSERT_TRUE(mc);
  EXPECT_EQ(mc->Counter->Next(), 6u);
  EXPECT_FALSE(fs::exists(path + "x"));
}

// Two ways to lack a key: a seed of the wrong length with no key name, and a key name whose TPM is
// not available on this platform. The second error names the key and still matches the devkey
// sentinel.
TEST_F(CliprofileFile, ClientRefusesAProfileWithoutAUsableKey) {
  Profile none = Software();
  none.seed.resize(31);
  Result<adminclient::Client> c = none.Client();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "the profile has no device key (korvel profile init)");

  Profile tpm = Software();
  tpm.seed.clear();
  tpm.KeyName = "Korvel admin org_a abcdefgh";
  c = tpm.Client();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text().starts_with(
      "the profile's TPM key Korvel admin org_a abcdefgh: devkey: no TPM-held device key on "
      "this platform"))
      << c.error().text();
  EXPECT_TRUE(Is(c.error(), devkey::kErrNoTPM));
}

TEST_F(CliprofileFile, NewSoftwareKeyGivesTheSeedsKeyID) {
  Profile p = Software();
  p.seed.clear();
  std::string kid = p.NewSoftwareKey();
  ASSERT_EQ(p.seed.size(), 32u);
  // The signer takes a fixed array while the profile stores a variable-length one. The size
  // assertion above must come first, as it keeps this copy within the 32 bytes.
  std::array<uint8_t, 32> seed{};
  std::copy(p.seed.begin(), p.seed.end(), seed.begin());
  EXPECT_EQ(kid, protocol::NewEd25519Signer(protocol::Ed25519KeyFromSeed(seed))->Public().Kid());
  Profile q = Software();
  // A second call must give another key ID, which would fail if the seed were constant instead of
  // random.
  EXPECT_NE(q.NewSoftwareKey(), kid);
  EXPECT_EQ(RefreshFile("/a/p.json"), "/a/p.json.sso");
}

}  // namespace
}  // namespace korvel::cliprofile
