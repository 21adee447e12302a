# Writes OUT, a C++ source carrying the bytes of every file of FILES (a list
# joined by "|") by its path under profiles/, for EmbeddedProfile(). Run at
# build time so that an edited profile is picked up by the next build.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  if(f STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${f}" NAME)
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR len "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  string(APPEND arrays "const unsigned char kFile${i}[] = {${hex}0};\n")
  string(APPEND table "    {\"profiles/${name}\", std::string_view(reinterpret_cast<const char*>(kFile${i}), ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(src "// Generated from src/render/dadaze/profiles at build time; do not edit.
#include \"render/dadaze/embedded.h\"

#include <array>
#include <utility>

namespace korvel::render::dadaze {
namespace {
${arrays}
const std::pair<std::string_view, std::string_view> kFiles[] = {
${table}};
}  // namespace

std::optional<std::string_view> EmbeddedProfile(std::string_view path) {
  for (const auto& [name, bytes] : kFiles)
    if (name == path) return bytes;
  return std::nullopt;
}

}  // namespace korvel::render::dadaze
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL src)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${src}")
