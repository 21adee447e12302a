/*
 * Runs the file search and the seat checks against real files in a scratch folder. The fixture
 * writes loadable profiles with set modification times, since most choices depend on which file is
 * newest. The tests then add files that must be ignored, or that must win or lose for one
 * particular reason. Within a test the files pile up, so later expectations depend on what was
 * written earlier.
 */
#include "cliprofile/location.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>

#include "cliprofile/test_scratch.h"

namespace korvel::cliprofile {
namespace {

using testing::Scratch;
namespace fs = std::filesystem;

class CliprofileLocation : public Scratch {
 protected:
  // These two must match what DefaultDir and legacyDir return under the environment that Scratch
  // sets up.
  std::string Default() const { return dir_ + "/config/Korvel/console"; }
  std::string Legacy() const { return dir_ + "/home/.korvel"; }

  // Writes a loadable profile and gives it a modification time (seconds
  // after a fixed moment).
  std::string Put(const std::string& path, Profile p, int at) {
    fs::create_directories(fs::path(path).parent_path());
    EXPECT_TRUE(p.write(path)) << path;
    // Set after the write, which would otherwise leave the current time. Explicit times give a
    // fixed order however fast the test runs.
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'000'000 + at)));
    return path;
  }
  // These profiles have no KeyName, so FindOrg counts them but the seat checks don't.
  static Profile OfOrg(std::string org, uint8_t seed = 7) {
    Profile p = Software(seed);
    p.Org = std::move(org);
    return p;
  }
  static Profile Named(std::string key, std::string org) {
    Profile p = Software();
    // With the seed gone and a KeyName set, the profile refers to a key in the key store, which is
    // what the seat checks look for.
    p.seed.clear();
    p.KeyName = std::move(key);
    p.Org = std::move(org);
    return p;
  }
};

TEST_F(CliprofileLocation, DefaultFileNames) {
  // "console" merely starts like CON, and COM0 and COM10 lie just outside the reserved digits.
  // "con.json" and "lpt9.x" show that an extension doesn't free a reserved name.
  const std::vector<std::pair<std::string, bool>> names = {
      {"alice", true},     {"a.b-c_d", true},  {"Org9", true},     {"COM0", true},
      {"COM10", true},     {"console", true},  {".hidden", false}, {"-x", false},
      {"a b", false},      {"end.", false},    {"", false},        {"CON", false},
      {"con.json", false}, {"nul.txt", false}, {"COM1", false},    {"lpt9.x", false},
      {"a/b", false},
  };
  for (const auto& [name, ok] : names) EXPECT_EQ(allowedName(name), ok) << name;

  Result<std::string> p = DefaultPath("alice");
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(*p, Default() + "/alice.json");
  struct stat st {};
  ASSERT_EQ(::stat(Default().c_str(), &st), 0);
  // The call to DefaultPath above made this folder, so its mode comes from MakeDirs.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Result<std::string> bad = DefaultPath("a b");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "--profile is required here: \"a b\" can't name a file in the default place");

  ::unsetenv("XDG_CONFIG_HOME");
  // With the first variable gone, the path moves under the home folder.
  EXPECT_EQ(*DefaultDir(), dir_ + "/home/.config/Korvel/console");
  EXPECT_EQ(legacyDir(), dir_ + "/home/.korvel");
  ::unsetenv("HOME");
  // With neither variable set, the reason from DefaultDir has to appear inside the message of
  // DefaultPath.
  Result<std::string> none = DefaultPath("alice");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "--profile is required here: no config folder (neither $XDG_CONFIG_HOME nor $HOME are "
            "defined)");
  EXPECT_EQ(legacyDir(), "");
}

TEST_F(CliprofileLocation, CandidatesAreNonEmptyRegularJsonFilesInNameOrder) {
  // The suffix is matched in any case, and "P" sorts before "b" because the order is by bytes. The
  // file of the earlier folder comes last whatever its name.
  Put(Default() + "/b.json", OfOrg("x"), 1);
  Put(Default() + "/P.JSON", OfOrg("x"), 1);
  Put(Legacy() + "/c.json", OfOrg("x"), 1);
  // From here on each entry fails for its own reason: an empty file, a folder, a different suffix,
  // and a link to a good profile.
  Write(Default() + "/x.json", "");
  fs::create_directories(Default() + "/y.json");
  Write(Default() + "/p.json.tmp-5", "{}");
  fs::create_symlink(Default() + "/b.json", Default() + "/l.json");
  std::vector<std::string> got;
  for (const found& f : candidates()) got.push_back(f.path);
  EXPECT_EQ(got, (std::vector<std::string>{Default() + "/P.JSON", Default() + "/b.json",
                                           Legacy() + "/c.json"}));
}

TEST_F(CliprofileLocation, FindOrgChoosesTheNewestSignIn) {
  // This file doesn't exist, which shows that a given path is handed back unchecked.
  Result<FindResult> given = FindOrg("/some/where.json", "x");
  ASSERT_TRUE(given);
  EXPECT_EQ(given->path, "/some/where.json");
  EXPECT_EQ(given->count, 1);

  Result<FindResult> nothing = FindOrg("", "x");
  ASSERT_FALSE(nothing);
  // The error carries a hint for the person, yet must still be recognised as kErrNoSignIn.
  EXPECT_TRUE(Is(nothing.error(), kErrNoSignIn));
  EXPECT_EQ(nothing.error().text(),
            "no Korvel sign-in on this computer yet: korvel join <invite link>, or profile init "
            "(it saves to " +
                Default() + "), or set KORVEL_PROFILE");

  const std::string x1 = Put(Default() + "/first.json", OfOrg("org_x"), 1);
  // The odd spelling must still count as org_x, which makes the match count 2.
  const std::string x2 = Put(Legacy() + "/second.json", OfOrg(" ORG_X. "), 2);
  // Second persons' sign-ins are never taken, however new.
  Put(Default() + "/alice_2.json", OfOrg("org_x"), 9);
  Profile other = OfOrg("org_x");
  other.Another = true;
  Put(Default() + "/bob.json", other, 9);
  Write(Default() + "/broken.json", "{");

  struct Case {
    std::string org, want;
    int count;
  };
  // The three rows give the same answer by different ways: org_x has two matches, org_y has none
  // and falls back to the newest of all, and the empty org skips matching.
  for (const Case& c : std::vector<Case>{{"org_x", x2, 2}, {"org_y", x2, 2}, {"", x2, 2}}) {
    Result<FindResult> r = FindOrg("", c.org);
    ASSERT_TRUE(r) << c.org << ": " << r.error().text();
    EXPECT_EQ(r->path, c.want) << c.org;
    EXPECT_EQ(r->count, c.count) << c.org;
  }

  // An org-id-shaped name is no second person's: it counts.
  const std::string org12 = Put(Default() + "/org_12.json", OfOrg("org_12"), 3);
  Result<FindResult> r = FindOrg("", "org_y");
  EXPECT_EQ(r->path, org12);
  // The two earlier files and this one count; those of the second persons and the broken one still
  // don't.
  EXPECT_EQ(r->count, 3);

  // The default file of the org wins over a newer match elsewhere.
  const std::string def = Put(Default() + "/org_x.json", OfOrg("org_x"), 0);
  r = FindOrg("", "org_x");
  EXPECT_EQ(r->path, def);
  EXPECT_EQ(r->count, 1);
}

TEST_F(CliprofileLocation, ATieGoesToTheFirstFound) {
  // "z.json" is found first although "a.json" sorts before it, because the default folder is read
  // before the earlier one.
  const std::string a = Put(Default() + "/z.json", OfOrg("org_x"), 5);
  Put(Legacy() + "/a.json", OfOrg("org_x"), 5);
  Result<FindResult> r = FindOrg("", "org_x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path, a);
  EXPECT_EQ(r->count, 2);
}

TEST_F(CliprofileLocation, SecondPersonsFilesAndPaths) {
  const Profile own = OfOrg("org_x");
  Profile flagged = own;
  flagged.Another = true;
  EXPECT_TRUE(anotherSeat("/d/alice_2.json", own));
  // A name without an extension is its own stem.
  EXPECT_TRUE(anotherSeat("/d/alice_10", own));
  EXPECT_FALSE(anotherSeat("/d/org_12.json", own));
  EXPECT_FALSE(anotherSeat("/d/alice.json", own));
  // The digits must end the stem, so a letter behind them makes it an ordinary name.
  EXPECT_FALSE(anotherSeat("/d/alice_2x.json", own));
  EXPECT_TRUE(anotherSeat("/d/alice.json", flagged));

  EXPECT_TRUE(samePath("/a/b/../P.json", "/A/p.JSON"));
  // Two empty paths don't count as the same file, so an empty target excludes no candidate.
  EXPECT_FALSE(samePath("", ""));
  EXPECT_FALSE(samePath("/a/p.json", "/a/q.json"));
}

TEST_F(CliprofileLocation, SameAPIAndSameOrg) {
  struct Case {
    std::string a, b;
    bool same;
  };
  // "%%" can't be split as an address, so those two rows test the plain string comparison. The
  // port counts, and so does the case of the path.
  const std::vector<Case> cases = {
      {"https://api.example.com", "HTTPS://API.example.COM/", true},
      {"https://api.example.com/v1/", "https://api.example.com/v1", true},
      {"https://api.example.com:8443", "https://api.example.com", false},
      {"https://api.example.com/v1", "https://api.example.com/V1", false},
      {"http://api.example.com", "https://api.example.com", false},
      {"%%", "%%", true},
      {"%%", "https://api.example.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(sameAPI(c.a, c.b), c.same) << c.a << " vs " << c.b;
  EXPECT_TRUE(sameOrg(" Org_A. ", "org_a"));
  EXPECT_FALSE(sameOrg("org_a..", "org_a"));
}

TEST_F(CliprofileLocation, SeatChecks) {
  std::set<std::string> keys = {"k1", "k2"};
  // Replaces the key store with a set of two names. The function refers to the local set, so it
  // must not be called after this test returns.
  devkey::KeyCheck = [&keys](std::string_view, std::string_view name) -> Result<std::string> {
    if (keys.count(std::string(name)) == 0) return Fail(devkey::kErrNoSuchKey);
    return "kid_" + std::string(name);
  };
  // This is the oldest of the three, and it wins because the newer two drop out.
  const std::string seat = Put(Default() + "/mine.json", Named("k1", "org_a"), 1);
  // Newer, but its key is gone from the key store.
  Put(Default() + "/stale.json", Named("k3", "org_a"), 5);
  // Newer, but a software key.
  Put(Default() + "/soft.json", OfOrg("org_a"), 6);

  // The trailing slash, the capitals and the final dot differ from the stored profile on purpose,
  // and it must still match. Key keeps its default of "tpm".
  InitOptions same{.API = "https://api.example.com/", .Aud = "ctl_1", .Org = "ORG_A."};
  const std::string target = Path("new.json");
  EXPECT_EQ(existingSeat("", target, same), seat);
  // A seat isn't reported against itself when its own file is the target.
  EXPECT_EQ(existingSeat("", seat, same), "");
  ::setenv("KORVEL_PROFILE", seat.c_str(), 1);
  // The path arrives as an argument as well as from the listing, and the target must be left out
  // both times.
  EXPECT_EQ(existingSeat(seat, seat, same), "");
  InitOptions browser = same;
  browser.Key = "browser";
  // The stored profile has an empty KeyStore, which a browser request doesn't accept.
  EXPECT_EQ(existingSeat("", target, browser), "");
  InitOptions no_org = same;
  no_org.Org = "";
  EXPECT_EQ(existingSeat("", target, no_org), "");

  // KORVEL_PROFILE counts as one more candidate.
  const std::string elsewhere = Put(Path("elsewhere/env.json"), Named("k2", "org_a"), 7);
  // Its time of 7 beats the seat at 1, and its key k2 is in the set.
  EXPECT_EQ(existingSeat(elsewhere, target, same), elsewhere);

  InitOptions other = same;
  other.Org = "org_b";
  // Only the org differs from the stored profile, which is the case otherOrgSeat looks for.
  SeatResult o = otherOrgSeat("", target, other);
  EXPECT_EQ(o.path, seat);
  EXPECT_EQ(o.org, "org_a");
  // The same org is the business of existingSeat, so nothing is found here.
  EXPECT_EQ(otherOrgSeat("", target, same).path, "");
  InitOptions other_ctl = other;
  other_ctl.Aud = "ctl_2";
  // With another Aud it is a different controller, so a second sign-in there is no duplicate.
  EXPECT_EQ(otherOrgSeat("", target, other_ctl).path, "");

  EXPECT_EQ((ExistingError{"/p/a.json", "org_a"}).Text(),
            "this computer already has your sign-in for org_a (/p/a.json): use it (--profile "
            "/p/a.json, then korvel login), never a copy");
  Error oe = OtherOrgSeatError{"/p/a.json", "org_a", "org_b"}.AsError();
  EXPECT_EQ(oe.text(),
            "this computer already has your Korvel sign-in on this controller (/p/a.json, for "
            "org_a), and one sign-in reaches every org where you hold a role: use it with "
            "--profile /p/a.json and --org org_b, so no second key waits for an approval "
            "(someone else signing in on this Windows account: --another with their own "
            "--profile)");
  // Callers read the path and both orgs from this record without parsing the text.
  ASSERT_NE(As<OtherOrgSeatError>(oe), nullptr);
  EXPECT_EQ(As<OtherOrgSeatError>(oe)->SeatOrg, "org_a");
}

}  // namespace
}  // namespace korvel::cliprofile
