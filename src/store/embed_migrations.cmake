# Writes OUT, a C++ source that carries every file of FILES (a list joined
# by "|") by name and bytes, for EmbeddedMigrationFiles(). Run at build time.
string(REPLACE "|" ";" files "${FILES}")
set(arrays "")
set(table "")
set(i 0)
foreach(f IN LISTS files)
  if(f STREQUAL "")
    continue()
  endif()
  get_filename_component(name "${f}" NAME)
  string(REPLACE "\\" "\\\\" name "${name}")
  string(REPLACE "\"" "\\\"" name "${name}")
  file(READ "${f}" hex HEX)
  string(LENGTH "${hex}" len)
  math(EXPR len "${len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
  # A trailing zero keeps an empty file's array from being empty.
  string(APPEND arrays "const unsigned char kFile${i}[] = {${hex}0};\n")
  string(APPEND table "      {\"${name}\", std::string(reinterpret_cast<const char*>(kFile${i}), ${len})},\n")
  math(EXPR i "${i} + 1")
endforeach()
set(src "// Generated from src/store/migrations at build time; do not edit.
#include \"store/migrate.h\"

namespace korvel::store {
namespace {
${arrays}}  // namespace

const std::vector<MigrationFile>& EmbeddedMigrationFiles() {
  static const std::vector<MigrationFile> files = {
${table}  };
  return files;
}

}  // namespace korvel::store
")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
  if(old STREQUAL src)
    return()
  endif()
endif()
file(WRITE "${OUT}" "${src}")
