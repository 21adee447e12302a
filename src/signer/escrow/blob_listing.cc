/*
 * Reads a container listing in one forward pass by recursive descent, without building a tree. Run
 * passes over what precedes the root and hands the root to element, which calls itself for
 * children and uses text for character data and attribute values. They share one cursor into the
 * input and a stack of open element names; when the stack matches a wanted path, the element's
 * direct text goes into the result. The first error ends the read and discards what was gathered,
 * and most errors report the cursor's position, so where a method leaves the cursor on failure
 * matters.
 */
#include "signer/escrow/blob_listing.h"

#include <fmt/format.h>

#include <cstdint>

namespace korvel::signer {
namespace {

// Appends code point cp as UTF-8.
void AppendUtf8(std::string& out, uint32_t cp) {
  // U+20AC, for example, takes the three-byte branch and becomes E2 82 AC. The caller has already
  // refused surrogates and values above 0x10FFFF, so the last branch needs no check.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Looser than XML's own rule for names: whatever isn't a delimiter passes, including ":" and the
// bytes of non-ASCII characters. Stopping at "/", ">" and "=" is what ends a name in "<R/>" and
// "a='1'".
bool NameChar(char c) {
  return c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '>' && c != '/' && c != '=' &&
         c != '<' && c != '"' && c != '\'';
}

bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The local part of a possibly prefixed name.
std::string_view Local(std::string_view name) {
  // "a:Blob" gives "Blob". The prefix is dropped without being looked up, so elements match
  // whatever namespace they are in.
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Good for one Run, which moves the result out. It keeps a view, so the text must outlive it.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  Result<BlobListing> Run() {
    // Declarations, comments and text before the root are passed over.
    for (;;) {
      // The cursor stays put when there is no "<", so "just text" is reported at byte 0.
      size_t lt = s_.find('<', i_);
      if (lt == std::string_view::npos) return fail("no root element");
      i_ = lt;
      if (starts("<?")) {
        KORVEL_TRY(declaration());
      } else if (starts("<!--")) {
        // Must be tested before the plain "<!" below, which is a prefix of it.
        KORVEL_TRY(skipPast("-->", "unterminated comment"));
      } else if (starts("<!")) {
        KORVEL_TRY(doctype());
      } else if (starts("</")) {
        return fail("unexpected end element");
      } else {
        break;
      }
    }
    KORVEL_TRY(element());
    return std::move(out_);
  }

 private:
  std::unexpected<Error> fail(std::string_view what) const {
    return Fail(fmt::format("xml: {} at byte {}", what, i_));
  }
  // A tail shorter than p compares unequal. The cursor must not pass the end of the text, or
  // substr would throw.
  bool starts(std::string_view p) const { return s_.substr(i_, p.size()) == p; }

  // On failure the cursor is still at the construct's opening, so the error points there and not
  // at the end of the input.
  Status skipPast(std::string_view end, std::string_view what) {
    size_t at = s_.find(end, i_);
    if (at == std::string_view::npos) return fail(what);
    i_ = at + end.size();
    return Ok();
  }

  // "<?xml ... ?>": only UTF-8 text can be read.
  Status declaration() {
    size_t start = i_;
    KORVEL_TRY(skipPast("?>", "unterminated processing instruction"));
    // The 4 takes off "<?" and "?>": "<?xml?>" is 7 bytes long and leaves the 3 of "xml".
    std::string_view pi = s_.substr(start + 2, i_ - start - 4);
    if (Local(pi.substr(0, pi.find_first_of(" \t\r\n"))) != "xml") return Ok();
    size_t enc = pi.find("encoding");
    if (enc == std::string_view::npos) return Ok();
    size_t q = pi.find_first_of("\"'", enc);
    if (q == std::string_view::npos) return Ok();
    size_t qe = pi.find(pi[q], q + 1);
    std::string value(pi.substr(q + 1, qe == std::string_view::npos ? 0 : qe - q - 1));
    // Lowercased in place, so the error shows "utf-16" for a declared "UTF-16".
    for (char& c : value)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (value != "utf-8" && value != "utf8")
      return Fail(fmt::format("xml: encoding \"{}\" isn't UTF-8", value));
    return Ok();
  }

  // "<!DOCTYPE ...>", with an internal subset in brackets.
  Status doctype() {
    // Counts brackets so that a ">" inside the internal subset doesn't end the declaration: in
    // "<!DOCTYPE r [<!ELEMENT r ANY>]>" the first ">" is at depth 1 and the last at 0. Entities
    // declared there aren't recorded, so a reference to one is refused later.
    int depth = 0;
    for (++i_; i_ < s_.size(); ++i_) {
      char c = s_[i_];
      if (c == '[') ++depth;
      if (c == ']') --depth;
      if (c == '>' && depth <= 0) {
        ++i_;
        return Ok();
      }
    }
    return fail("unterminated declaration");
  }

  Result<std::string> name() {
    // Returns the name with its prefix, which element needs to compare start and end tags.
    size_t start = i_;
    while (i_ < s_.size() && NameChar(s_[i_])) ++i_;
    if (i_ == start) return fail("invalid element name");
    return std::string(s_.substr(start, i_ - start));
  }

  void spaces() {
    while (i_ < s_.size() && Space(s_[i_])) ++i_;
  }

  // Text up to the next "<" (or an attribute value up to its quote), with
  // entities replaced.
  Status text(char end, std::string* out) {
    // Leaves the cursor on the end character for the caller to consume. With a null out the text
    // is dropped, but its entities are still checked.
    while (i_ < s_.size() && s_[i_] != end) {
      char c = s_[i_];
      if (c == '<' && end != '<') return fail("'<' in attribute value");
      if (c != '&') {
        if (out) *out += c;
        ++i_;
        continue;
      }
      size_t semi = s_.find(';', i_);
      // Allows at most 11 characters between "&" and ";", enough for the longest code point,
      // "#x10FFFF", and keeps a stray "&" from pairing with a distant semicolon.
      if (semi == std::string_view::npos || semi - i_ > 12) return fail("invalid character entity");
      std::string_view ent = s_.substr(i_ + 1, semi - i_ - 1);
      std::string rep;
      if (ent == "amp") {
        rep = "&";
      } else if (ent == "lt") {
        rep = "<";
      } else if (ent == "gt") {
        rep = ">";
      } else if (ent == "quot") {
        rep = "\"";
      } else if (ent == "apos") {
        rep = "'";
      } else if (ent.size() > 1 && ent[0] == '#') {
        bool hex = ent[1] == 'x';
        std::string_view digits = ent.substr(hex ? 2 : 1);
        uint32_t cp = 0;
        bool ok = !digits.empty();
        for (char d : digits) {
          int v = d >= '0' && d <= '9'          ? d - '0'
                  : hex && d >= 'a' && d <= 'f' ? d - 'a' + 10
                  : hex && d >= 'A' && d <= 'F' ? d - 'A' + 10
                                                : -1;
          // Checked before the next multiplication: cp is then at most 1114111, and 1114111 * 16 +
          // 15 = 17825791 fits easily in 32 bits. For "&#x41;" cp goes from 4 to 4 * 16 + 1 = 65,
          // an "A".
          if (v < 0 || cp > 0x10FFFF) {
            ok = false;
            break;
          }
          cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
        }
        if (!ok || cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
          return fail("invalid character entity &" + std::string(ent) + ";");
        AppendUtf8(rep, cp);
      } else {
        return fail("invalid character entity &" + std::string(ent) + ";");
      }
      if (out) *out += rep;
      // Continues after the semicolon without rereading the replacement, so "&amp;lt;" gives the
      // text "&lt;" and not "<".
      i_ = semi + 1;
    }
    if (i_ >= s_.size()) return fail("unexpected end of input");
    return Ok();
  }

  // One element from its "<", depth counting the root as 1. Direct text of
  // the elements the listing wants goes to `sink`.
  Status element() {
    ++i_;  // '<'
    const std::string tag = KORVEL_TRY(name());
    // The stack holds local names for matching paths, while tag keeps the prefix for the closing
    // check. Error returns don't pop, as the whole read is abandoned.
    path_.push_back(std::string(Local(tag)));
    for (;;) {
      spaces();
      if (i_ >= s_.size()) return fail("unexpected end of input");
      if (starts("/>")) {
        i_ += 2;
        if (atName()) out_.names.emplace_back();  // <Name/>: an empty name
        path_.pop_back();
        return Ok();
      }
      if (s_[i_] == '>') {
        ++i_;
        break;
      }
      KORVEL_TRY(name());
      spaces();
      if (i_ >= s_.size() || s_[i_] != '=') return fail("attribute without value");
      ++i_;
      spaces();
      if (i_ >= s_.size() || (s_[i_] != '"' && s_[i_] != '\'')) return fail("unquoted attribute");
      char q = s_[i_++];
      // Attribute values aren't kept, but a bad entity or a "<" in one still fails the document.
      KORVEL_TRY(text(q, nullptr));
      ++i_;
    }
    // Called once per element, after the push, because it may add an entry to names. The pointer
    // stays good while Name is open: its descendants lie deeper than the fourth level, so they
    // can't add names and move the vector's storage.
    std::string* sink = wanted();
    std::string local_text;
    for (;;) {
      KORVEL_TRY(text('<', sink ? &local_text : nullptr));
      if (starts("</")) {
        i_ += 2;
        const std::string end = KORVEL_TRY(name());
        spaces();
        if (i_ >= s_.size() || s_[i_] != '>') return fail("invalid end element");
        // Compares names with their prefixes. The cursor is already past the end tag's name, so
        // "<R><Blobs></R>" is reported at byte 13, the final ">".
        if (end != tag) return fail("element <" + tag + "> closed by </" + end + ">");
        ++i_;
        if (sink) *sink += local_text;
        path_.pop_back();
        return Ok();
      }
      if (starts("<![CDATA[")) {
        size_t start = i_ + 9;
        KORVEL_TRY(skipPast("]]>", "unterminated CDATA section"));
        // The 9 is the length of "<![CDATA[" and the 3 that of "]]>". The content is taken raw, so
        // an "&" in it stays as it is.
        if (sink) local_text += s_.substr(start, i_ - 3 - start);
      } else if (starts("<!--")) {
        KORVEL_TRY(skipPast("-->", "unterminated comment"));
      } else if (starts("<?")) {
        KORVEL_TRY(skipPast("?>", "unterminated processing instruction"));
      } else if (starts("<!")) {
        return fail("unexpected declaration");
      } else {
        KORVEL_TRY(element());
      }
    }
  }

  bool atName() const {
    // The root's name isn't compared, and the exact size keeps a Name nested deeper, such as one
    // under Snapshot, out of the list.
    return path_.size() == 4 && path_[1] == "Blobs" && path_[2] == "Blob" && path_[3] == "Name";
  }

  // Where the direct text of the element just opened belongs, if anywhere.
  std::string* wanted() {
    // The entry is made when the element opens, so a Name without text still counts as an empty
    // name.
    if (atName()) {
      out_.names.emplace_back();
      return &out_.names.back();
    }
    if (path_.size() == 2 && path_[1] == "NextMarker") {
      out_.next_marker.clear();
      return &out_.next_marker;
    }
    return nullptr;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<std::string> path_;
  BlobListing out_;
};

}  // namespace

// The listing owns copies of its strings, so xml needs to live only for this call.
Result<BlobListing> ParseBlobListing(std::string_view xml) { return Reader(xml).Run(); }

}  // namespace korvel::signer
