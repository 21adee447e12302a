/*
 * Loads a PCR map by parsing the JSON, folding member names to the known spelling, decoding into
 * PCRMap, then checking each value and rewriting it in lower case, so it can be compared as a
 * plain string.
 */
#include <fmt/format.h>

#include <array>
#include <boost/json.hpp>
#include <string>

#include "base/file.h"
#include "base/json.h"
#include "signer/tpm/kek.h"

namespace korvel::signer {
namespace {

// Must list the members of PCRMap; a name missing here is matched only in its exact case.
constexpr std::array<std::string_view, 8> kMembers = {"image",  "recorded",    "bank", "pcrs",
                                                      "values", "secure_boot", "vtpm", "evidence"};

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // ASCII only: 'A' is 65 and becomes 97, 'a'.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The object with its member names matched to ours without regard to case,
// a later member winning over an earlier one of the same name.
boost::json::value FoldNames(const boost::json::value& v) {
  if (!v.is_object()) return v;
  boost::json::object out;
  for (const auto& [key, val] : v.as_object()) {
    // An unknown member keeps its own spelling.
    std::string_view name = key;
    for (std::string_view m : kMembers)
      if (EqualFold(key, m)) name = m;
    out[name] = val;
  }
  return out;
}

}  // namespace

Result<PCRMap> LoadPCRMap(const std::string& path) {
  std::string text = KORVEL_TRY(ReadFile(path));
  boost::json::value v = KORVEL_TRY(json::Parse(text));
  PCRMap m;
  KORVEL_TRY(json::FromValue(FoldNames(v), &m));
  // Equal counts, with the lookup below, leave no stray values when the indexes are distinct: PCRs
  // 7 and 10 with values for 7 and 9 fail at 10.
  if (m.image.empty() || m.bank != "sha256" || m.pcrs.empty() || m.values.size() != m.pcrs.size())
    return Fail(fmt::format(
        "pcr map {}: needs an image label, the sha256 bank, PCRs and a value per PCR", path));
  for (uint32_t index : m.pcrs) {
    std::string name = std::to_string(index);
    auto it = m.values.find(name);
    std::optional<Bytes> value;
    if (it != m.values.end()) value = HexDecode(it->second);
    if (!value || value->size() != 32)
      return Fail(fmt::format("pcr map {}: PCR {} needs a 64-hex sha256 value", path, name));
    it->second = HexEncode(*value);
  }
  return m;
}

}  // namespace korvel::signer
