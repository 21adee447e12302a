/*
 * Turns one 32-byte key share into a printable page, and typed lines of that page back into bytes.
 * Render parses the set id, writes the header fields and has appendLine print the share as four
 * lines of eight bytes, each closed by the CRC from lineCheck. ParseLine goes the other way, one
 * line at a time: it collects the digits, decodes them and compares the typed CRC with lineCheck.
 * Both directions must use the same set id, share number and 1-based line number, or a correct
 * line is refused.
 */
#include "ceremony/sheet.h"

#include <fmt/format.h>

#include <cctype>

#include "base/encoding.h"
#include "base/gotext.h"

namespace korvel::ceremony {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads two characters of in for each byte of out, so in must hold at least twice out.size(). A
// bad digit stops it with earlier bytes already written, so out means nothing after false.
bool decodeHex(std::span<const char> in, std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) {
    int hi = hexVal(in[2 * i]), lo = hexVal(in[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

void zeroChars(std::span<char> c) {
  Zero(std::span<uint8_t>(reinterpret_cast<uint8_t*>(c.data()), c.size()));
}

}  // namespace

// Dashes are dropped wherever they stand, so "ab12-cd34" and "AB12CD34" both give the bytes AB 12
// CD 34 and the text "AB12-CD34". The size check on raw also guarantees the eight digits that the
// two substr calls split.
Result<ParsedSetID> ParseSetID(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  std::string digits;
  for (char c : t)
    if (c != '-') digits += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto raw = HexDecode(digits);
  if (!raw || raw->size() != 4) return Fail(fmt::format("set id {}: want XXXX-XXXX", Quote(text)));
  ParsedSetID out;
  for (size_t i = 0; i < 4; ++i) out.raw[i] = (*raw)[i];
  out.text = digits.substr(0, 4) + "-" + digits.substr(4);
  return out;
}

// Brings each byte in at the top of the register and shifts it out bit by bit, folding in 0x1021
// whenever a one leaves. Empty input returns the start value 0xFFFF.
uint16_t crc16(std::span<const uint8_t> data) {
  uint16_t crc = 0xFFFF;
  for (uint8_t b : data) {
    crc ^= static_cast<uint16_t>(b) << 8;
    for (int i = 0; i < 8; ++i)
      crc = (crc & 0x8000) ? static_cast<uint16_t>(crc << 1 ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

uint16_t lineCheck(const SetBytes& set, uint8_t share, uint8_t line,
                   std::span<const uint8_t, 8> bytes) {
  std::array<uint8_t, 14> buf{};
  for (size_t i = 0; i < 4; ++i) buf[i] = set[i];
  buf[4] = share;
  buf[5] = line;
  for (size_t i = 0; i < 8; ++i) buf[6 + i] = bytes[i];
  uint16_t c = crc16(buf);
  Zero(buf);
  return c;
}

bool appendLine(FixedBuf& text, const SetBytes& set, int index, uint8_t x,
                std::span<const uint8_t> y) {
  std::span<const uint8_t, 8> bytes(y.data() + 8 * index, 8);
  uint16_t ck = lineCheck(set, x, static_cast<uint8_t>(index + 1), bytes);
  // "xxxx xxxx xxxx xxxx  ck cccc": 19 + 2 + 3 + 4 characters.
  std::array<char, 28> line{};
  size_t n = 0;
  for (size_t i = 0; i < 8; ++i) {
    if (i > 0 && i % 2 == 0) line[n++] = ' ';
    line[n++] = kHex[bytes[i] >> 4];
    line[n++] = kHex[bytes[i] & 15];
  }
  for (char c : std::string_view("  ck ")) line[n++] = c;
  line[n++] = kHex[ck >> 12];
  line[n++] = kHex[(ck >> 8) & 15];
  line[n++] = kHex[(ck >> 4) & 15];
  line[n++] = kHex[ck & 15];
  bool ok = text.Append(std::string_view(line.data(), n));
  zeroChars(line);
  return ok;
}

std::string SheetID(KeyKind kind, int number) {
  std::string_view letter = kind == KeyKind::kRoot ? "R" : kind == KeyKind::kEmergency ? "E" : "K";
  return fmt::format("{}{}", letter, number);
}

Result<FixedBuf> Render(const Sheet& s) {
  auto set = ParseSetID(s.Set);
  if (!set) return Fail(set.error());
  FixedBuf out(kSheetCapacity);
  bool ok = true;
  // Once an append fails, ok stays false and later puts add nothing, so one test at the end covers
  // the whole page.
  auto put = [&](std::string_view t) { ok = ok && out.Append(t); };
  const std::string rule = std::string(64, '=') + "\n";
  const int x = s.X;
  if (s.Y.size() != 32) return Fail(fmt::format("sheet: a share of {} bytes, want 32", s.Y.size()));
  put(rule);
  if (s.Test) put("*** TEST ONLY - made online - NEVER a ceremony share ***\n");
  if (s.Kind == KeyKind::kEmergency)
    put(
        fmt::format("KORVEL EMERGENCY KEY   E{}   (part {} of {}; any {} plus your Owner passkey "
                    "approve a new device)\n",
                    x, x, s.N, s.K));
  else
    put(fmt::format("KORVEL KEY SHARE   {}{}   (share {} of {}; any {} rebuild the key)\n",
                    s.Kind == KeyKind::kRoot ? "R" : "K", x, x, s.N, s.K));
  put(rule);
  bool ed = s.Kind == KeyKind::kRoot || s.Kind == KeyKind::kEmergency;
  put(fmt::format("key kind:     {} ({})\n", s.Kind, ed ? "Ed25519" : "X25519 (HPKE)"));
  put(fmt::format("key id:       {}\n", s.Kid));
  put(fmt::format("set id:       {}\n", s.Set));
  put(fmt::format("share number: {}\n", x));
  // The date goes in piecewise: a text too long for the buffer is refused,
  // never copied whole into a growing one.
  put("date:         ");
  put(s.Date);
  put("\n\n");
  for (int i = 0; i < 4 && ok; ++i) {
    put(fmt::format("line {}:  ", i + 1));
    ok = ok && appendLine(out, set->raw, i, s.X, s.Y);
    put("\n");
  }
  put("\nTo enter: the set id, the share number, then each line as printed\n");
  put("(the four groups and the ck value; spaces and case don't matter).\n");
  if (s.Kind != KeyKind::kEmergency) {
    put("Seal this sheet in its numbered bag now. Never photograph it.\n");
    put(rule);
    put("\f");
  } else {
    put("Print this now or copy it somewhere safe, apart from the other parts and from your\n");
    put("passkey. Korvel doesn't keep a copy.\n");
    put(rule);
  }
  if (!ok) {
    // The partly filled buffer may already hold share lines, so it's wiped before the error goes
    // back.
    out.Wipe();
    return Fail("sheet: buffer grew (would leave a copy of the share)");
  }
  return out;
}

Status ParseLine(const SetBytes& set, uint8_t share, int line, std::string_view typed,
                 std::span<uint8_t, 8> out) {
  std::array<char, 20> buf{};
  size_t n = 0;
  // The way out for bad input: clears the collected digits and out, so the caller never gets part
  // of a line.
  auto fail = [&](std::string text) -> Status {
    zeroChars(buf);
    Zero(out);
    return Fail(std::move(text));
  };
  for (size_t i = 0; i < typed.size(); ++i) {
    char c = typed[i];
    if (c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '-' || c == ':') continue;
    // The printed "ck" label is skipped as a pair. Since k isn't a hex digit, a c followed by k
    // can't be data, while any other c is kept as a digit.
    if ((c == 'c' || c == 'C') && i + 1 < typed.size() &&
        (typed[i + 1] == 'k' || typed[i + 1] == 'K')) {
      ++i;
      continue;
    }
    // Refuses the 21st character before it's written, which keeps n within the buffer.
    if (n == buf.size()) return fail("want 16 hex digits plus the 4-digit ck: too many");
    buf[n++] = c;
  }
  if (n < buf.size()) return fail(fmt::format("want 16 hex digits plus the 4-digit ck, got {}", n));
  if (!decodeHex(std::span<const char>(buf.data(), 16), out)) return fail("not hex");
  std::array<uint8_t, 2> ck{};
  if (!decodeHex(std::span<const char>(buf.data() + 16, 4), ck)) return fail("ck: not hex");
  // High byte first, as appendLine prints it: a typed "1d0f" decodes to 0x1D and 0x0F and gives
  // 0x1D0F.
  uint16_t want = static_cast<uint16_t>(ck[0] << 8 | ck[1]);
  if (lineCheck(set, share, static_cast<uint8_t>(line), out) != want)
    return fail("line checksum doesn't match: re-type the line");
  zeroChars(buf);
  return Ok();
}

}  // namespace korvel::ceremony
