// A fuzz target's entry in a test build: runs each file it is given through
// the target's harness once, as libFuzzer runs the inputs named on its
// command line, so that a finding replays under the test build's
// sanitizers, and so that the test build links every target with the
// libraries its fuzz build links. The build names the harness
// (KORVEL_FUZZ_ENTRY).
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "harness.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 2;
    }
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    korvel::fuzz::KORVEL_FUZZ_ENTRY(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  return 0;
}
