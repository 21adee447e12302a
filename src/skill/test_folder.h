// Test-only: a scratch folder removed with its contents at the end, with
// helpers to fill it and to see everything in it.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

namespace korvel::skill::testing {

class Folder {
 public:
  Folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "skill-test-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~Folder() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // A path inside the folder (not created).
  std::string At(const std::string& rel) const {
    return (std::filesystem::path(root_) / rel).string();
  }
  // Writes rel, making its parents.
  void Write(const std::string& rel, std::string_view text) const {
    std::filesystem::create_directories(std::filesystem::path(At(rel)).parent_path());
    std::ofstream(At(rel), std::ios::binary) << text;
  }
  // Every entry below rel with its bytes ("/" for a folder), to see that a
  // refused write touched nothing.
  std::map<std::string, std::string> Snapshot(const std::string& rel) const {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(At(rel))) {
      std::string key = std::filesystem::relative(e.path(), At(rel)).string();
      if (e.is_directory()) {
        out[key] = "/";
        continue;
      }
      std::stringstream s;
      s << std::ifstream(e.path(), std::ios::binary).rdbuf();
      out[key] = s.str();
    }
    return out;
  }

 private:
  std::string root_;
};

}  // namespace korvel::skill::testing
