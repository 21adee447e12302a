/*
 * Wraps collected text between two marker lines and takes such a block apart again. Both markers
 * carry the same nonce and label, so an end marker can be matched to its start, and Unfence works
 * the nonce out again from the label and body it finds. A block reads as start marker, note line,
 * body and end marker, and the body may span many lines.
 */
#include "bugreport/fence.h"

#include <vector>

#include "base/encoding.h"
#include "base/sha256.h"

namespace korvel::bugreport {
namespace fence {

constexpr std::string_view kStart = "<<<KORVEL-DATA ";
constexpr std::string_view kEnd = "<<<END-KORVEL-DATA ";

std::string nonce(std::string_view label, std::string_view text) {
  std::string msg(label);
  msg += '\0';
  msg.append(text);
  return Sha256Hex(msg).substr(0, 12);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Stepping over the new text keeps the search from matching inside it, so the loop ends.
  for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size())
    s.replace(p, from.size(), to);
}

}  // namespace fence

std::string Fence(std::string_view label, std::string_view text) {
  std::string n = fence::nonce(label, text);
  std::string clean(label);
  // The label sits inside a marker line, so a line break or an angle bracket in it would break
  // that line up: a>b becomes a_b.
  for (char& c : clean)
    if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>') c = '_';
  std::string body(text);
  fence::replaceAll(body, "<<<KORVEL-DATA", "<<_KORVEL-DATA");
  fence::replaceAll(body, "<<<END-KORVEL-DATA", "<<_END-KORVEL-DATA");
  std::string out;
  out.reserve(body.size() + 400);
  out.append(fence::kStart).append(n).append(" ").append(clean).append(">>>\n");
  out.append(kFenceNote).append("\n");
  out.append(body);
  if (body.empty() || body.back() != '\n') out += '\n';
  out.append(fence::kEnd).append(n).append(" ").append(clean).append(">>>\n");
  return out;
}

Result<Unfenced> Unfence(std::string_view fenced) {
  std::vector<std::string_view> lines;
  for (size_t p = 0;;) {
    size_t nl = fenced.find('\n', p);
    if (nl == std::string_view::npos) {
      lines.push_back(fenced.substr(p));
      break;
    }
    lines.push_back(fenced.substr(p, nl - p));
    p = nl + 1;
  }
  size_t start = SIZE_MAX, end = SIZE_MAX;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].starts_with(fence::kStart)) {
      if (start != SIZE_MAX) return Fail(kErrNotFence);
      start = i;
    }
    if (lines[i].starts_with(fence::kEnd)) end = i;
  }
  if (start == SIZE_MAX || end == SIZE_MAX || end < start + 2 || lines[start + 1] != kFenceNote)
    return Fail(kErrNotFence);
  std::string_view head = lines[start].substr(fence::kStart.size());
  if (!head.ends_with(">>>")) return Fail(kErrNotFence);
  head.remove_suffix(3);
  size_t sp = head.find(' ');
  if (sp == std::string_view::npos) return Fail(kErrNotFence);
  std::string_view n = head.substr(0, sp), label = head.substr(sp + 1);
  std::string want_end =
      std::string(fence::kEnd) + std::string(n) + " " + std::string(label) + ">>>";
  if (lines[end] != want_end) return Fail(kErrNotFence);
  std::string body;
  for (size_t i = start + 2; i < end; ++i) {
    if (i > start + 2) body += '\n';
    body.append(lines[i]);
  }
  if (fence::nonce(label, body) == n) return Unfenced{std::string(label), body};
  // Fence adds a line break when the text has none at its end, and splitting into lines loses
  // which case it was, so both are tried. For a text of "a" and a line break, the first body is
  // "a", which fails, and the second one matches.
  body += '\n';
  if (fence::nonce(label, body) == n) return Unfenced{std::string(label), body};
  return Fail(kErrNotFence);
}

}  // namespace korvel::bugreport
