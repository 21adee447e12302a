// Runs nft in a network namespace of its own, where a ruleset harms nothing
// of the host's. Under CI a missing nft or namespace fails the test.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::render::nft::testing {

// Why nft can't run in a private namespace here, or nullopt when it can.
std::optional<std::string> NftUnavailable();

struct NsRun {
  int rc = -1;
  std::string out;  // stdout and stderr together
};

// Writes `files` (name to content) into a fresh folder and runs the shell
// `script` there inside one new network namespace.
NsRun InNamespace(std::string_view script, const std::map<std::string, std::string>& files);

// nft -c -f over the document, in a namespace.
NsRun NftCheck(std::string_view doc);

}  // namespace korvel::render::nft::testing

#define KORVEL_NEED_NFT()                                               \
  do {                                                                  \
    if (auto why_ = ::korvel::render::nft::testing::NftUnavailable()) { \
      if (std::getenv("CI")) FAIL() << *why_;                           \
      GTEST_SKIP() << *why_;                                            \
    }                                                                   \
  } while (0)
