# Writes the source of AllStatements() (statements.h) at build time: every
# query header of this folder is scanned for the name lines of its
# statement texts ("...R\"sql(-- name: <Name> :<kind>"), and the source
# includes each header that has statements and lists Describe(<Name>) for
# each, in file order. Run with -P (see CMakeLists.txt) with OUT and
# HEADERS set; an unchanged result leaves the file untouched.
string(REPLACE "|" ";" headers "${HEADERS}")
set(includes "")
set(entries "")
foreach(h IN LISTS headers)
  if(h STREQUAL "")
    continue()
  endif()
  file(STRINGS "${h}" lines REGEX "R\"sql\\(-- name: [A-Za-z0-9_]+ :")
  set(names "")
  foreach(line IN LISTS lines)
    # A line of a comment is an example, not a statement.
    if(line MATCHES "^[ \t]*//")
      continue()
    endif()
    string(REGEX MATCH "R\"sql\\(-- name: ([A-Za-z0-9_]+) :" _ "${line}")
    list(APPEND names "${CMAKE_MATCH_1}")
  endforeach()
  if(names)
    get_filename_component(file "${h}" NAME)
    string(APPEND includes "#include \"store/db/${file}\"\n")
    foreach(n IN LISTS names)
      string(APPEND entries "    Describe(sql::${n}),\n")
    endforeach()
  endif()
endforeach()
set(src "// Written at build time from the query headers of src/store/db by
// statement_list.cmake; do not edit.
${includes}#include \"store/db/statements.h\"

namespace korvel::store::db {
namespace {

constexpr NamedStatement kAll[] = {
${entries}};

}  // namespace

std::span<const NamedStatement> AllStatements() { return kAll; }

}  // namespace korvel::store::db
")
include(${CMAKE_HELPERS}/write_if_changed.cmake)
korvel_write_if_changed("${OUT}" "${src}")
