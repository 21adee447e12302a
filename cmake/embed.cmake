# Files carried inside the executable. korvel_embed(<out_var> FUNCTION <ns::Name>
# GLOB <pattern> [PREFIX <text>]) generates a source defining
#   std::span<const korvel::EmbeddedFile> <ns::Name>();
# (declare it in a header of the module; base/embedded.h has the record), with
# every file matching <pattern> by PREFIX + its name, in name order. The glob
# is re-checked at every build and the file list is part of the command, so an
# added, edited or removed file is picked up without running cmake by hand.
# The same file run with -P does the writing at build time.
if(CMAKE_SCRIPT_MODE_FILE)
  include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
  string(REPLACE "|" ";" files "${FILES}")
  set(arrays "")
  set(table "")
  set(i 0)
  foreach(f IN LISTS files)
    if(f STREQUAL "")
      continue()
    endif()
    get_filename_component(name "${f}" NAME)
    string(REPLACE "\\" "\\\\" name "${PREFIX}${name}")
    string(REPLACE "\"" "\\\"" name "${name}")
    file(READ "${f}" hex HEX)
    string(LENGTH "${hex}" len)
    math(EXPR len "${len} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
    # A trailing zero keeps an empty file's array from being empty.
    string(APPEND arrays "const unsigned char kFile${i}[] = {${hex}0};\n")
    string(APPEND table "    {\"${name}\", {reinterpret_cast<const char*>(kFile${i}), ${len}}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  if(i EQUAL 0)
    set(table "    {\"\", {}},\n")
    set(count 0)
  else()
    set(count ${i})
  endif()
  string(REGEX MATCH "^(.*)::([^:]+)$" _ "${FUNCTION}")
  set(ns "${CMAKE_MATCH_1}")
  set(fn "${CMAKE_MATCH_2}")
  set(src "// Written at build time from ${GLOB_TEXT}; do not edit.
#include <span>

#include \"base/embedded.h\"

namespace ${ns} {
namespace {
${arrays}
const korvel::EmbeddedFile kFiles[] = {
${table}};
}  // namespace

std::span<const korvel::EmbeddedFile> ${fn}() { return {kFiles, ${count}}; }

}  // namespace ${ns}
")
  korvel_write_if_changed("${OUT}" "${src}")
  return()
endif()

set(KORVEL_EMBED_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(korvel_embed out_var)
  cmake_parse_arguments(E "" "FUNCTION;GLOB;PREFIX" "" ${ARGN})
  file(GLOB files CONFIGURE_DEPENDS ${E_GLOB})
  list(SORT files)
  string(REPLACE ";" "|" file_list "${files}")
  string(REGEX REPLACE "[^A-Za-z0-9]+" "_" stem "${E_FUNCTION}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cc)
  file(RELATIVE_PATH glob_text ${PROJECT_SOURCE_DIR} ${E_GLOB})
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} "-DFILES=${file_list}" "-DFUNCTION=${E_FUNCTION}"
            "-DPREFIX=${E_PREFIX}" "-DGLOB_TEXT=${glob_text}" -P ${KORVEL_EMBED_SCRIPT}
    DEPENDS ${files} ${KORVEL_EMBED_SCRIPT} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/write_if_changed.cmake
    COMMENT "Embedding ${glob_text}"
    VERBATIM)
  set(${out_var} ${out} PARENT_SCOPE)
endfunction()
