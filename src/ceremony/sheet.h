// Share sheets and share lines: the printed page of one share, and the
// typed lines read back, each line carrying a CRC over the set id, the
// share number, the line number and its 8 bytes so that a mistyped line is
// caught on the spot. Pure functions; every secret-bearing working buffer
// is fixed and zeroed on every way out.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "ceremony/key_kind.h"
#include "ceremony/secret.h"
#include "ceremony/shamir.h"

namespace korvel::ceremony {

using SetBytes = std::array<uint8_t, 4>;

struct ParsedSetID {
  std::string text;  // canonical "XXXX-XXXX"
  SetBytes raw{};
};

// Trims, drops every "-", upper-cases and hex-decodes; exactly 4 bytes.
Result<ParsedSetID> ParseSetID(std::string_view text);

struct Sheet {
  KeyKind Kind{};
  std::string Set;
  std::string Kid;
  uint8_t X = 0;               // the share number
  std::span<const uint8_t> Y;  // the share's 32 bytes
  int N = 0;
  int K = 0;
  std::string Date;  // printed unchanged
  bool Test = false;
};

// The rendered sheet in one 4096-byte buffer; the caller wipes it.
inline constexpr size_t kSheetCapacity = 4096;
Result<FixedBuf> Render(const Sheet& s);

// CRC-16/CCITT-FALSE over set id, share number, line number and the bytes.
uint16_t lineCheck(const SetBytes& set, uint8_t share, uint8_t line,
                   std::span<const uint8_t, 8> bytes);
uint16_t crc16(std::span<const uint8_t> data);
// Appends "xxxx xxxx xxxx xxxx  ck cccc" for line index 0..3 of the share;
// false when it doesn't fit.
bool appendLine(FixedBuf& text, const SetBytes& set, int index, uint8_t x,
                std::span<const uint8_t> y);

// Parses a typed line into out; out is zeroed on any error.
Status ParseLine(const SetBytes& set, uint8_t share, int line, std::string_view typed,
                 std::span<uint8_t, 8> out);

// The sheet id: "R" root, "E" emergency, "K" recovery, and the number.
std::string SheetID(KeyKind kind, int number);

}  // namespace korvel::ceremony
