// Replays every target's seeds, written by the generator into a temporary
// folder and read back as the fuzzer would, through the harnesses' own entry
// points: under the sanitizer build this runs each round-trip check on each
// seed, and it shows that the seeds still reach each target's deep check.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "harness.h"
#include "seeds.h"

namespace korvel::fuzz {
namespace {

namespace fs = std::filesystem;

// One row of the suite. The name selects the seeds and labels both the folder and the test. Each
// string in deep must equal, letter for letter, what the harness passes to Reached(), since a name
// never reported counts as 0.
struct Target {
  std::string name;
  int (*entry)(const uint8_t*, size_t);
  std::vector<std::string> deep;  // checks some seed must reach
};

// googletest finds this by argument-dependent lookup and prints the name instead of the struct's
// raw bytes.
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, SeedsReachTheDeepChecks) {
  const Target& t = GetParam();
  // The process id keeps test processes that run side by side out of each other's folders.
  const fs::path dir =
      fs::temp_directory_path() / ("korvel-fuzz-" + t.name + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<std::string> seeds = Seeds(t.name);
  // Seeds() gives an empty list for a name it doesn't know, so a mistyped target stops here.
  ASSERT_FALSE(seeds.empty());
  // Each stream is a temporary that closes at the end of its statement, so the bytes are on file
  // before the loop below reads them. Binary mode keeps line endings as they are.
  for (size_t i = 0; i < seeds.size(); ++i)
    std::ofstream(dir / ("seed-" + std::to_string(i)), std::ios::binary) << seeds[i];
  // The counters belong to the whole process and are not reset between tests, so they are read
  // before the replay. If a check stood at 4, it must stand at 5 or more afterwards; an unchanged
  // 4 fails.
  std::vector<long> before;
  for (const std::string& d : t.deep) before.push_back(ReachedCount(d));
  size_t n = 0;
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    std::ifstream f(e.path(), std::ios::binary);
    // The parentheses around the first iterator keep this line from being parsed as a function
    // declaration.
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Puts the file name into any failure below; seed-3 is element 3 of what Seeds() returned,
    // which still identifies it once the folder is gone.
    SCOPED_TRACE(e.path().string());
    // A harness whose check fails traps, which ends the process here and leaves the folder in
    // place. An empty seed arrives as a valid pointer with size 0.
    EXPECT_EQ(t.entry(reinterpret_cast<const uint8_t*>(in.data()), in.size()), 0);
    ++n;
  }
  fs::remove_all(dir);
  // The writes above report no error themselves, so a file that could not be created shows up as a
  // lower count.
  EXPECT_EQ(n, seeds.size());
  // One seed may raise several checks and many may raise none; each check needs just one new hit
  // from the whole set.
  for (size_t i = 0; i < t.deep.size(); ++i)
    EXPECT_GT(ReachedCount(t.deep[i]), before[i]) << "no seed reached " << t.deep[i];
}

// The lambda at the end makes the target's name the test's suffix, as in
// Fuzz/Replay.SeedsReachTheDeepChecks/nat64, so names must be unique and hold only letters, digits
// and underscores. A new target needs a row here as well as in the list below, which is compared
// by name alone.
INSTANTIATE_TEST_SUITE_P(
    Fuzz, Replay,
    ::testing::Values(
        Target{"acme",
               acme,
               {"acme problem round trip", "acme directory round trip", "acme authz read",
                "acme authz problem", "acme chain round trip"}},
        Target{"authdata", authdata, {"authdata attestation check", "authdata signature check"}},
        Target{"bugreport",
               bugreport,
               {"bug report rescanned", "bug report hidden removed", "bug draft round trip",
                "bug case round trip", "fence round trip"}},
        Target{"cert", cert, {"cert round trip", "cert re-signed"}},
        Target{"dnsreq", dnsreq, {"dns request round trip", "dns request valid"}},
        Target{
            "engine",
            engine,
            {"engine msg1 round trip", "engine msg1 answered", "engine handshake agreed",
             "engine msg2 parsed", "engine msg2 opened", "engine msg2 confirmed",
             "lighthouse round trip", "relay round trip", "engine data datagram opened",
             "engine data frame opened", "engine data replay refused", "engine data packet read"}},
        Target{"envelope", envelope, {"envelope round trip", "envelope signature check"}},
        Target{"grants",
               grants,
               {"grant doc round trip", "grant offer accepted", "fed request round trip"}},
        Target{"home", home, {"home round trip"}},
        Target{"jwt", jwt, {"jwt signature check", "jwt accepted", "jwt bridge accepted"}},
        Target{"nat64", nat64, {"nat64 round trip"}},
        Target{"nftguard", nftguard, {"nft guard accepted"}},
        Target{"placement", placement, {"placement accepted", "edge report accepted"}},
        Target{"podman",
               podman,
               {"podman inspect read", "podman list read", "podman network round trip",
                "podman error read", "podman pull read"}},
        Target{"registry",
               registry,
               {"registry statement round trip", "registry statement signed",
                "registry entry round trip", "registry delegation round trip",
                "registry payload round trip", "registry statement applied"}},
        Target{"release", release, {"ignition accepted", "ladder accepted", "site-node accepted"}},
        Target{
            "releasetrust",
            releasetrust,
            {"release trust round trip", "release manifest accepted", "release pub file accepted"}},
        Target{"requests", requests, {"requests items hashed"}},
        Target{"selfserve", selfserve, {"selfserve prefix accepted", "selfserve note accepted"}},
        Target{"tls", tls, {"tls request accepted", "tls document decoded"}},
        Target{"tpm", tpm, {"tpm public round trip", "tpm attest round trip", "tpm proof proven"}},
        Target{"trust", trust, {"trust accepted"}},
        Target{"v0export", v0export, {"v0 export read"}},
        Target{"v0policy", v0policy, {"v0policy round trip"}},
        Target{"v0read",
               v0read,
               {"v0 read accepted", "v0 read round trip", "v0 read reach map", "v0 read parity"}}),
    [](const ::testing::TestParamInfo<Target>& i) { return i.param.name; });

// Every target the generator knows has a harness here.
TEST(Replay, CoversEveryTarget) {
  // Targets() takes its names from the keys of a std::map, so they come sorted and this list must
  // keep that order: "release" stands before "releasetrust" because a prefix sorts first.
  EXPECT_EQ(Targets(), (std::vector<std::string>{
                           "acme",    "authdata",     "bugreport", "cert",      "dnsreq",
                           "engine",  "envelope",     "grants",    "home",      "jwt",
                           "nat64",   "nftguard",     "placement", "podman",    "registry",
                           "release", "releasetrust", "requests",  "selfserve", "tls",
                           "tpm",     "trust",        "v0export",  "v0policy",  "v0read"}));
}

}  // namespace
}  // namespace korvel::fuzz
