// A fuzz target's entry in a test build: runs each file it is given through
// the target's harness once, as libFuzzer runs the inputs named on its
// command line, so that a finding replays under the test build's
// sanitizers, and so that the test build links every target with the
// libraries its fuzz build links. One object serves every target: each
// target's generated Entry forwards to its harness (fuzz/CMakeLists.txt).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace korvel::fuzz {
int Entry(const uint8_t* data, size_t size);
}

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "%s: cannot read\n", argv[i]);
      return 2;
    }
    const std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    korvel::fuzz::Entry(reinterpret_cast<const uint8_t*>(in.data()), in.size());
  }
  return 0;
}
