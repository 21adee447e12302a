// The client's answers: the one JSON record a command prints on standard
// output, the exit code its answer code gives (one table, shared with the
// help document), the approval hints and the words for a 401 answer.
#pragma once

#include <cstdio>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "adminclient/wire.h"
#include "base/json.h"

namespace korvel::cli {

using adminclient::Response;

// Writes json (compact) indented by two spaces and a newline; an empty text
// writes an empty line.
void emitRaw(std::FILE* out, std::string_view compact);
// The value in the wire's JSON form, indented, then a newline.
template <typename T>
void emitJSON(std::FILE* out, const T& v) {
  emitRaw(out, json::Marshal(v));
}
// The answer compact on one line (compact true) or indented.
void printAnswer(std::FILE* out, const Response& r, bool compact);
// {ok false, error, code "error"}.
Response errorAnswer(std::string error);
// Prints the "error" answer and gives 1.
int failAnswer(std::FILE* out, std::string error, bool compact = false);

// A stream that writes through to a C stream (the command's standard
// error), for callers that take an std::ostream.
class fileStream : public std::ostream {
 public:
  explicit fileStream(std::FILE* f) : std::ostream(nullptr), buf_(f) { rdbuf(&buf_); }

 private:
  struct buf : std::streambuf {
    explicit buf(std::FILE* f) : f(f) {}
    int_type overflow(int_type c) override {
      if (c != traits_type::eof()) std::fputc(c, f);
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      return static_cast<std::streamsize>(std::fwrite(s, 1, static_cast<size_t>(n), f));
    }
    std::FILE* f;
  } buf_;
};

// One row of the exit-code table.
struct exitInfo {
  int64_t code = 0;
  std::string means;
  std::vector<std::string> codes;
  static constexpr std::array<std::string_view, 1> kJsonOmitEmpty{"codes"};
};
BOOST_DESCRIBE_STRUCT(exitInfo, (), (code, means, codes))
const std::vector<exitInfo>& exitTable();

// The exit code of an answer code by the table (1 for a code it lacks).
int exitForCode(std::string_view code);
// The exit code of a whole answer: a failure without a code is 1, never 0.
int exitFor(const Response& r);

// The hint written to standard error after an ok answer of noun "approval"
// and this verb, or "".
std::string_view approvalHint(std::string_view noun, std::string_view verb);

// The answer shown for one that came with HTTP status 401.
Response unauthorized(const Response& r);

}  // namespace korvel::cli
