# Writes, at build time, the source of AllStatements() (statements.h) and
# the definitions of every statement's function. Each query file is a pair:
# <topic>_sql.h holds the descriptors, whose texts begin with their name
# lines ("...R\"sql(-- name: <Name> :<kind>"), and <topic>.h declares one
# function per statement. The list includes each header with statements
# and lists Describe(<Name>) for each, in file order. The functions are
# written in units of BATCH topics (statements_<i>.cc in OUTDIR), each
# defined by its qualified name over its descriptor's types: a descriptor
# without its declaration, or a declaration without its descriptor, does
# not compile. Run with -P (see CMakeLists.txt) with OUT, OUTDIR, BATCH and
# HEADERS set; an unchanged result leaves a file untouched.
cmake_policy(SET CMP0057 NEW)
include(${CMAKE_HELPERS}/write_if_changed.cmake)
string(REPLACE "|" ";" headers "${HEADERS}")
set(includes "")
set(entries "")
set(unit 0)
set(in_unit 0)
set(defs "")
set(unit_includes "")
macro(write_unit)
  korvel_write_if_changed("${OUTDIR}/statements_${unit}.cc"
    "// Written at build time from the query files of src/store/db by
// statement_list.cmake; do not edit.
${unit_includes}
${defs}")
  math(EXPR unit "${unit} + 1")
  set(in_unit 0)
  set(defs "")
  set(unit_includes "")
endmacro()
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
  get_filename_component(file "${h}" NAME)
  if(names)
    string(APPEND includes "#include \"store/db/${file}\"\n")
    foreach(n IN LISTS names)
      string(APPEND entries "    Describe(sql::${n}),\n")
    endforeach()
  endif()
  if(NOT file MATCHES "_sql\\.h$")
    continue()
  endif()
  # The declarations of <topic>.h: "Name(const Context& ctx, DBTX& db[, ...]);".
  string(REGEX REPLACE "_sql\\.h$" ".h" decl_header "${h}")
  file(READ "${decl_header}" text)
  string(REPLACE ";" " SEMICOLON " text "${text}")
  string(REGEX MATCHALL "[A-Za-z0-9_]+\\([ \n]*const Context& ctx,[ \n]*DBTX& db[^(){]*\\)[ \n]*SEMICOLON"
         decls "${text}")
  set(bare "")
  foreach(d IN LISTS decls)
    string(REGEX MATCH "^[A-Za-z0-9_]+" n "${d}")
    if(d MATCHES "DBTX& db[ \n]*\\)")
      list(APPEND bare "${n}")
    endif()
    if(NOT n IN_LIST names)
      list(APPEND names "${n}")
    endif()
  endforeach()
  string(APPEND unit_includes "#include \"store/db/${file}\"\n")
  foreach(n IN LISTS names)
    if(n IN_LIST bare)
      string(APPEND defs "auto korvel::store::db::${n}(const Context& ctx, DBTX& db)
    -> decltype(Do(ctx, db, sql::${n})) {
  return Do(ctx, db, sql::${n});
}\n")
    else()
      string(APPEND defs "auto korvel::store::db::${n}(const Context& ctx, DBTX& db,
                              const ArgsOf<sql::${n}>& args)
    -> decltype(Do(ctx, db, sql::${n}, args)) {
  return Do(ctx, db, sql::${n}, args);
}\n")
    endif()
  endforeach()
  math(EXPR in_unit "${in_unit} + 1")
  if(in_unit EQUAL BATCH)
    write_unit()
  endif()
endforeach()
if(in_unit GREATER 0)
  write_unit()
endif()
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
korvel_write_if_changed("${OUT}" "${src}")
