/*
 * Counts, per check name, how often a harness got past its early refusals. Harness calls add to
 * one process-wide map behind a mutex, tests read it back, and KORVEL_FUZZ_STATS makes the totals
 * print at exit.
 */
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "harness.h"

namespace korvel::fuzz {
namespace {

struct Counts {
  std::mutex mu;
  std::map<std::string, long, std::less<>> n;
  ~Counts() {
    if (std::getenv("KORVEL_FUZZ_STATS") == nullptr) return;
    for (const auto& [check, count] : n)
      std::fprintf(stderr, "reached %s: %ld\n", check.c_str(), count);
  }
};

Counts& TheCounts() {
  static Counts c;
  return c;
}

}  // namespace

void Reached(std::string_view check) {
  Counts& c = TheCounts();
  std::lock_guard l(c.mu);
  auto it = c.n.find(check);
  // Only a name's first hit builds a key string; std::less<> lets find take the view.
  if (it == c.n.end()) it = c.n.emplace(std::string(check), 0).first;
  ++it->second;
}

long ReachedCount(std::string_view check) {
  Counts& c = TheCounts();
  std::lock_guard l(c.mu);
  auto it = c.n.find(check);
  return it == c.n.end() ? 0 : it->second;
}

}  // namespace korvel::fuzz
