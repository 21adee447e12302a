// Seed inputs for every fuzz target, made by the project's own writers and
// sealers so that they follow the formats as these change. Each seed starts
// the way its harness reads it (for a target whose first byte picks a mode,
// that byte included).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::fuzz {

// The targets' names, as the harnesses, corpora and dictionaries use them.
const std::vector<std::string>& Targets();

// The seeds of one target (empty for an unknown name).
std::vector<std::string> Seeds(std::string_view target);

}  // namespace korvel::fuzz
