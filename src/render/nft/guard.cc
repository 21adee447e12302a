/*
 * Scans a document once, byte by byte, keeping a brace depth, the open quote and a comment flag as
 * its state. At depth 0 the bytes collect in stmt, which is normalised and compared with fixed
 * statements at a line break, an opening brace or the end of the text. Inside the table the scan
 * follows braces, strings and comments and looks for two forbidden words. The defined flag follows
 * table blocks and deletes, and helps decide the final answer.
 */
#include "render/nft/guard.h"

#include <fmt/format.h>

#include <string>

#include "base/gotext.h"

namespace korvel::render::nft {
namespace {

constexpr std::string_view kTable = "inet dadaze_nat";
constexpr std::string_view kAdd = "add table inet dadaze_nat";
constexpr std::string_view kDelete = "delete table inet dadaze_nat";
constexpr std::string_view kOpen = "table inet dadaze_nat";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Runs of white space as one blank, none at the ends.
std::string Normalise(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (IsSpace(c) || c == '\n') {
      // The blank is written only with the next visible byte, so a run at either end leaves none.
      gap = !out.empty();
      continue;
    }
    if (gap) out.push_back(' ');
    gap = false;
    out.push_back(c);
  }
  return out;
}

// Used for error messages: unlike Normalise it leaves the inside of the statement as written. The
// result is a view of the caller's text.
std::string_view TrimEnds(std::string_view s) {
  while (!s.empty() && (IsSpace(s.front()) || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (IsSpace(s.back()) || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Compares whole normalised statements, so a longer name such as dadaze_nat2 doesn't match. kOpen
// isn't accepted here, because its brace has to be on the same line.
bool TopLevelOK(std::string_view norm) { return norm.empty() || norm == kAdd || norm == kDelete; }

}  // namespace

bool IsDelete(std::string_view statement) { return statement == kDelete; }

Status OwnTableOnly(std::string_view doc) {
  int depth = 0;
  int line = 1;
  char quote = 0;
  bool comment = false, closed = false, defined = false;
  std::string stmt;
  for (size_t i = 0; i < doc.size(); ++i) {
    const char c = doc[i];
    if (comment) {
      if (c != '\n') continue;
      // The line break itself goes on to the switch, so it still ends the statement before the
      // comment and is counted.
      comment = false;
    }
    if (quote) {
      // nft has no escapes in strings: the string ends at the next quote.
      if (c == quote) {
        quote = 0;
      } else if (c == '\n') {
        return Fail(fmt::format("nft: line {}: a newline inside a quoted string", line));
      }
      continue;
    }
    switch (c) {
      case '\n': {
        if (depth == 0) {
          const std::string norm = Normalise(stmt);
          if (!TopLevelOK(norm))
            return Fail(fmt::format("nft: line {}: {} touches more than table {}", line,
                                    Quote(TrimEnds(stmt)), kTable));
          // A later table block sets defined again, so add, delete and table in that order are
          // accepted.
          if (IsDelete(norm)) defined = false;
          stmt.clear();
        }
        closed = false;
        ++line;
        break;
      }
      case '"':
      case '\'':
        quote = c;
        continue;
      case '#':
        comment = true;
        continue;
      case ';':
        // Top-level statements are split at line breaks alone, so a separator that could put two
        // on one line is refused.
        if (depth == 0) return Fail(fmt::format("nft: line {}: ';' at the top level", line));
        break;
      case '{':
        if (depth == 0) {
          if (Normalise(stmt) != kOpen)
            return Fail(fmt::format("nft: line {}: {} opens a block outside table {}", line,
                                    Quote(TrimEnds(stmt)), kTable));
          stmt.clear();
          defined = true;
        }
        ++depth;
        break;
      case '}':
        if (depth == 0) return Fail(fmt::format("nft: line {}: unbalanced braces", line));
        // closed stays set until the line break, which is how "} add table ip x" is caught.
        if (--depth == 0) closed = true;
        break;
      default:
        // A break, not a continue: text inside the table still has to reach the word check below.
        if (depth > 0) break;
        if (closed && c != ' ' && c != '\t' && c != '\r')
          return Fail(fmt::format("nft: line {}: something follows table {}'s closing brace", line,
                                  kTable));
        stmt.push_back(c);
        break;
    }
    // Matches at any position in a word, so a chain named myruleset is refused; case counts, so
    // Ruleset passes. Strings and comments have already been skipped by then.
    if (depth > 0 && (c == 'i' || c == 'r')) {
      const std::string_view rest = doc.substr(i);
      for (std::string_view word : {"include", "ruleset"})
        if (rest.starts_with(word))
          return Fail(
              fmt::format("nft: line {}: {} isn't allowed in a gateway doc", line, Quote(word)));
    }
  }
  if (quote) return Fail("nft: an unterminated quoted string");
  if (depth > 0) return Fail("nft: unbalanced braces");
  // The last line may lack its line break, in which case its statement hasn't been checked yet.
  const std::string norm = Normalise(stmt);
  if (!TopLevelOK(norm))
    return Fail(fmt::format("nft: {} touches more than table {}", Quote(TrimEnds(stmt)), kTable));
  // defined doesn't reflect a delete in that last statement, hence the separate test.
  if (IsDelete(norm) || !defined)
    return Fail(fmt::format(
        "nft: the doc doesn't end with table {} defined (it would leave the gateway with none)",
        kTable));
  return Ok();
}

}  // namespace korvel::render::nft
