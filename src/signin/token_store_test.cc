/*
 * Checks on real files in a scratch folder that the token calls refuse, and that RestrictToUser
 * sets the exact mode and reports a failed chmod.
 */
#include "signin/token_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/file.h"

namespace korvel::signin {
namespace {

namespace fs = std::filesystem;

// The process id keeps parallel test processes apart; tests within one process share the folder,
// so each removes it at its end.
fs::path ScratchDir() {
  fs::path d = fs::temp_directory_path() / ("signin-test-" + std::to_string(::getpid()));
  fs::create_directories(d);
  return d;
}

TEST(SigninTokenStore, SaveAndLoadRefuseWithoutTouchingTheFile) {
  fs::path dir = ScratchDir();
  std::string path = (dir / "p.json.sso").string();
  Status saved = SaveRefresh(path, "refresh-token");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(Is(saved.error(), kErrNoTokenStore));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_TRUE(fs::is_empty(dir));

  // With a file in place, the refusal can't be put down to a missing one.
  ASSERT_TRUE(WriteFileDurable(path, "blob"));
  Result<std::string> loaded = LoadRefresh(path);
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(Is(loaded.error(), kErrNoTokenStore));
  EXPECT_EQ(loaded.error().text(), "signin: no protected token store here");
  fs::remove_all(dir);
}

TEST(SigninTokenStore, RestrictToUserLeavesOnlyTheOwnersBits) {
  fs::path dir = ScratchDir();
  std::string path = (dir / "p.json").string();
  ASSERT_TRUE(WriteFileDurable(path, "{}", 0666));
  ASSERT_TRUE(RestrictToUser(path));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps setuid, setgid and sticky in the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string missing = (dir / "gone.json").string();
  Status st2 = RestrictToUser(missing);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().text().starts_with("signin: restrict " + missing + ": "))
      << st2.error().text();
  // ENOENT must stay recognisable beneath the added text.
  EXPECT_TRUE(IsNotExist(st2.error()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace korvel::signin
