/*
 * Drops the program name, runs the remaining words and exits with Run's code.
 */
#include <cstdio>

#include "cmd/dispatch.h"

int main(int argc, char** argv) {
  korvel::cmd::Words words(argv + 1, argv + argc);
  int code = korvel::cmd::Run(words, stdout, stderr);
  std::fflush(stdout);
  return code;
}
