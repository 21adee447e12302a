// The injection pre-filter: counts, per named pattern, the signs of
// instructions hidden in data (phrases addressed to an assistant, tool-call
// and chat-role markup, invisible characters, HTML and Markdown links), over
// texts folded so that disguised spellings still count.
#pragma once

#include <boost/describe.hpp>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace korvel::bugreport {

struct PrefilterResult {
  std::map<std::string, int64_t> hits;
  int64_t total = 0;
  std::vector<std::string> IDs() const;
  bool operator==(const PrefilterResult&) const = default;
};
BOOST_DESCRIBE_STRUCT(PrefilterResult, (), (hits, total))

class Prefilter {
 public:
  void Scan(std::string_view text);
  PrefilterResult Result() const;

 private:
  std::map<std::string, int64_t> counts_;
};

inline Prefilter NewPrefilter() { return Prefilter(); }
PrefilterResult Check(std::string_view text);

// NFKC, hidden characters dropped, white space as a blank, look-alike
// letters as Latin.
std::string Fold(std::string_view text);
// The bidirectional controls, zero-width characters, the soft hyphen and
// the tag characters.
bool IsHidden(char32_t r);
// The text without hidden characters and how many there were.
std::pair<std::string, int64_t> ScrubHidden(std::string_view text);
// Hidden characters written as "<U+XXXX>".
std::string Visible(std::string_view text);
// Every byte that isn't UTF-8 as U+FFFD, which is how a report's JSON
// writes it: a text read from JSON that holds such bytes says what its
// JSON says once it is written again, and reads back to itself.
std::string WholeUTF8(std::string text);

}  // namespace korvel::bugreport

// The JSON codecs of this header's records are compiled once, in json_codecs.cc
// of this folder: a unit that calls them compiles none.
KORVEL_JSON_EXTERN(Marshal, korvel::bugreport::PrefilterResult);
