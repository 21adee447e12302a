// Writes every fuzz target's seeds: one folder per target under the folder
// given, one file per seed. scripts/fuzz runs it before fuzzing.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "seeds.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  namespace fs = std::filesystem;
  for (const std::string& target : korvel::fuzz::Targets()) {
    const fs::path dir = fs::path(argv[1]) / target;
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
      std::fprintf(stderr, "%s: %s\n", dir.c_str(), ec.message().c_str());
      return 1;
    }
    const std::vector<std::string> seeds = korvel::fuzz::Seeds(target);
    for (size_t i = 0; i < seeds.size(); ++i) {
      std::ofstream f(dir / ("seed-" + std::to_string(i)), std::ios::binary);
      f << seeds[i];
      if (!f) {
        std::fprintf(stderr, "%s: cannot write\n", dir.c_str());
        return 1;
      }
    }
    std::printf("%s: %zu seeds\n", target.c_str(), seeds.size());
  }
  return 0;
}
