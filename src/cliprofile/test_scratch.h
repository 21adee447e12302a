// Test-only: a scratch folder per test, with HOME and XDG_CONFIG_HOME
// pointed inside it, and the package's replaceable steps put back after
// each test.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/file.h"
#include "cliprofile/counter.h"
#include "cliprofile/profile.h"
#include "devkey/keystore.h"

namespace korvel::cliprofile::testing {

class Scratch : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cliprofile-XXXXXX";
    // Fills the X's in tmpl with the unique name, so the array must be writable.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Saved before the setenv calls below, or TearDown would restore the scratch values.
    Save("HOME");
    Save("XDG_CONFIG_HOME");
    Save("KORVEL_PROFILE");
    ::setenv("HOME", (dir_ + "/home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ + "/config").c_str(), 1);
    ::unsetenv("KORVEL_PROFILE");
    check_ = devkey::KeyCheck;
  }
  // File steps and the lock wait go back to fixed defaults, while the key check goes back to the
  // value SetUp found.
  void TearDown() override {
    fileOps() = std::make_shared<SystemFileOps>();
    lockWait() = std::chrono::milliseconds(10'000);
    devkey::KeyCheck = check_;
    // A variable that was unset is unset again, which differs from setting it to an empty string.
    for (auto& [name, value] : env_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    // With an error code a failed removal doesn't throw out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  // An unreadable file gives marker text, so a failed comparison shows the reason.
  std::string Read(const std::string& path) const {
    Result<std::string> r = ReadFile(path);
    return r ? *r : "<unreadable: " + r.error().text() + ">";
  }
  void Write(const std::string& path, std::string_view text) const {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    ASSERT_TRUE(WriteFileDurable(path, text, 0600));
  }

  // A software-key profile for control at api.example.com.
  static Profile Software(uint8_t seed_byte = 7, uint64_t ctr = 0) {
    Profile p;
    p.API = "https://api.example.com";
    p.Aud = "ctl_1";
    p.Org = "org_a";
    // The seed is one byte repeated 32 times, so equal arguments give the same key.
    p.seed = Bytes(32, seed_byte);
    p.Ctr = ctr;
    return p;
  }

  std::string dir_;

 private:
  void Save(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    // Copied at once, since a later setenv may invalidate the pointer.
    env_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  devkey::Checker check_;
};

}  // namespace korvel::cliprofile::testing
