// Test helper: reads a rendered configuration text back with yaml-cpp and
// compares the tree with the map it came from.
#pragma once

#include <string>

#include "render/dadaze/yaml.h"

namespace korvel::render::dadaze::testing {

// Empty when the text reads back as m: same keys in the same order, texts
// equal, integers and booleans plain, Quoted values and texts that would
// read as something else quoted (tag "!"). Otherwise the first difference.
std::string ReadBackDiff(const std::string& text, const M& m);

}  // namespace korvel::render::dadaze::testing
