#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 && (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "--version")) {
    std::puts("korvel 0.9.41");
    return 0;
  }
  std::fputs("usage: korvel control|signer|edge [flags] | korvel <noun> <verb> [flags]\n", stderr);
  return 1;
}
