// The entry of every test executable: GoogleTest's own, plus suite shards.
// With KORVEL_SUITE_SHARDS=n and KORVEL_SUITE_SHARD=i (0 <= i < n) the
// process runs only the suites dealt to shard i. GoogleTest's own sharding
// deals out single tests, so every shard would repeat each suite's one-time
// set-up (its database, its swtpm, its signer); dealing whole suites keeps
// that cost once. Suites are dealt largest first to the shard with the
// fewest tests so far, ties to the lower shard and by name, so the split is
// the same on every run and every machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace {

// The environment variable's value as a count, or -1 when unset or bad.
int EnvCount(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return -1;
  char* end = nullptr;
  long n = std::strtol(v, &end, 10);
  if (*end != '\0' || n < 0 || n > 1000) return -1;
  return static_cast<int>(n);
}

// The filter that selects shard `shard` of `shards`.
std::string ShardFilter(int shard, int shards) {
  const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
  std::vector<std::pair<int, std::string>> suites;
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const testing::TestSuite* s = unit.GetTestSuite(i);
    suites.emplace_back(s->total_test_count(), s->name());
  }
  std::sort(suites.begin(), suites.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first > b.first : a.second < b.second;
  });
  std::vector<int> load(shards, 0);
  std::string filter;
  for (const auto& [count, name] : suites) {
    int to = static_cast<int>(std::min_element(load.begin(), load.end()) - load.begin());
    load[to] += count;
    if (to != shard) continue;
    if (!filter.empty()) filter += ':';
    filter += name + ".*";
  }
  return filter.empty() ? "-*" : filter;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  int shards = EnvCount("KORVEL_SUITE_SHARDS");
  int shard = EnvCount("KORVEL_SUITE_SHARD");
  if (shards > 1) {
    if (shard < 0 || shard >= shards) {
      std::fprintf(stderr, "KORVEL_SUITE_SHARD must be 0 to %d\n", shards - 1);
      return 2;
    }
    // A filter given on the command line narrows the whole run: the shards
    // are then not dealt, so a single suite can still be asked for by name.
    if (GTEST_FLAG_GET(filter) == "*") GTEST_FLAG_SET(filter, ShardFilter(shard, shards));
  }
  return RUN_ALL_TESTS();
}
