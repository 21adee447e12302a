// Test-only: a FILE* that a command writes to, read back as text, and a
// scratch folder removed with everything in it.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>

#include "base/json.h"
#include "skill/test_folder.h"

namespace korvel::cli::testing {

class Output {
 public:
  Output() : f_(::open_memstream(&buf_, &len_)) {}
  ~Output() {
    std::fclose(f_);
    std::free(buf_);
  }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  std::FILE* f() { return f_; }
  std::string text() {
    std::fflush(f_);
    return std::string(buf_, len_);
  }

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* f_;
};

// A command's exit code and its two outputs.
struct Ran {
  int code = 0;
  std::string out;
  std::string err;
  // The answer record printed on out.
  boost::json::object answer() const {
    auto v = json::Parse(out);
    return v && v->is_object() ? v->as_object() : boost::json::object{};
  }
  std::string error() const {
    auto a = answer();
    return a.contains("error") ? std::string(a.at("error").as_string()) : "";
  }
  std::string code_word() const {
    auto a = answer();
    return a.contains("code") ? std::string(a.at("code").as_string()) : "";
  }
};

template <class F>
Ran run(F&& f) {
  Output out, err;
  Ran r;
  r.code = f(out.f(), err.f());
  r.out = out.text();
  r.err = err.text();
  return r;
}

// A scratch folder that can also read its files back.
class Scratch : public skill::testing::Folder {
 public:
  std::string Read(const std::string& rel) const {
    std::stringstream s;
    s << std::ifstream(At(rel), std::ios::binary).rdbuf();
    return s.str();
  }
  bool Exists(const std::string& rel) const { return std::filesystem::exists(At(rel)); }
};

}  // namespace korvel::cli::testing
