# The project's three kinds of target. Sources are found, never listed: in a
# module's folder every *.cc joins the library except the test files
# (*_test.cc, and test_*.cc for test-only support) and main.cc (an
# executable's entry), which joins nothing. A new file therefore needs no
# edit here, and every module states its dependencies in one place.

include(${CMAKE_CURRENT_LIST_DIR}/embed.cmake)

# The sources of a folder (default: the calling CMakeLists.txt's), split in two.
macro(korvel_folder_sources lib_var test_var)
  if(${ARGC} GREATER 2)
    set(_korvel_dir ${ARGV2})
  else()
    set(_korvel_dir ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  file(GLOB _korvel_all CONFIGURE_DEPENDS ${_korvel_dir}/*.cc)
  list(SORT _korvel_all)
  set(${lib_var} ${_korvel_all})
  list(FILTER ${lib_var} EXCLUDE REGEX "/(test_[^/]*|[^/]*_test|main)\\.cc$")
  set(${test_var} ${_korvel_all})
  list(FILTER ${test_var} INCLUDE REGEX "/(test_[^/]*|[^/]*_test)\\.cc$")
endmacro()

# Precompiled headers: one for the libraries and one for the tests, each
# built once and reused by every target with the same flags. They hold only
# external headers that are costly to parse or that many units include (the
# threads' and the files' headers reach 85-140 units each): with clang a
# precompiled header records the paths it was built from, so a project
# header in it would tie it to one clone (see _korvel_clang_pch).
set(KORVEL_PCH_HEADERS
    <string> <string_view> <vector> <map> <optional> <memory> <functional>
    <chrono> <expected> <span> <variant>
    <any> <deque> <set> <typeindex> <charconv> <filesystem> <fstream> <regex>
    <mutex> <shared_mutex> <condition_variable> <thread> <future>
    <fmt/core.h> <fmt/format.h> <boost/describe.hpp> <boost/mp11.hpp>
    <boost/json.hpp>)
set(KORVEL_PCH_LIBS Boost::headers Boost::json Boost::url fmt::fmt)
option(KORVEL_PCH "Use precompiled headers" ON)
# Where clang's precompiled headers are made from: a folder outside every
# clone, named by the header's text, so that all clones make them from one
# path (see _korvel_clang_pch).
set(KORVEL_PCH_STUB_DIR "/tmp/korvel-pch" CACHE PATH "Folder of the precompiled headers' sources (clang)")
# Extra compile options for test executables only. scripts/test passes -O0
# and drops the undefined-behaviour checks from the test code: it is most of
# the build, and those checks cost a third of its compile time, while the
# libraries under test keep both sanitizers.
set(KORVEL_TEST_CXX_FLAGS "" CACHE STRING "Extra compile options for the test executables")
separate_arguments(KORVEL_TEST_CXX_OPTIONS UNIX_COMMAND "${KORVEL_TEST_CXX_FLAGS}")
# Extra compile options for the service layers' libraries (the folders of
# KORVEL_SERVICE_DIRS) and the benchmarks. scripts/test drops the
# undefined-behaviour checks there: they cost a third of a unit's compile
# time in that template-heavy code (JSON, queries, describe), while the
# arithmetic, parsing and encoding they guard live in the lower libraries,
# which keep them. AddressSanitizer stays everywhere.
set(KORVEL_SERVICE_CXX_FLAGS "" CACHE STRING "Extra compile options for the service libraries and benchmarks")
separate_arguments(KORVEL_SERVICE_CXX_OPTIONS UNIX_COMMAND "${KORVEL_SERVICE_CXX_FLAGS}")
set(KORVEL_SERVICE_DIRS core adminapi deviceapi control)
option(KORVEL_UNITY_TESTS "Compile test files in units" ON)
# Libraries too: with the sanitizers most of a unit's time goes to emitting
# the inline code of the headers it uses, which a unit of several files
# emits once.
option(KORVEL_UNITY_LIBS "Compile library files in units" ON)
# Files per unit. Each unit emits its own copy of the inline and template
# code its files share, so larger units cost less in all (16 files save
# 10-20% of two units of 8, and 32 a further fifth in the modules of more
# than 16 files, for a longest unit up to half longer), while smaller ones
# rebuild less after an edit: scripts/test, which builds from cold, asks for
# 32.
set(KORVEL_UNITY_BATCH 8 CACHE STRING "Files per unity unit")
if(KORVEL_FUZZ)
  set(KORVEL_PCH OFF)
endif()

# clang writes into a precompiled header the path of the header it is made
# from, its working directory and its include paths, and the compiler cache
# keys every unit built over it by its bytes. Made by CMake, in the build
# folder, the header would differ in every clone and a second clone would
# find none of the first one's units in the cache. So it is made here from a
# stub at a path that depends only on the stub's text, in the stub's folder,
# with the system's include paths alone: its bytes are then the same in every
# clone. The flags are those of the carrier target, which has the
# consumers' options and definitions; a consumer whose flags differ is
# refused by clang (-Winvalid-pch) rather than miscompiled.
function(_korvel_clang_pch kind carrier headers)
  set(text "// The ${kind} precompiled header's source (cmake/korvel.cmake).\n")
  foreach(h IN LISTS headers)
    string(APPEND text "#include ${h}\n")
  endforeach()
  string(SHA1 key "${text}")
  set(stub ${KORVEL_PCH_STUB_DIR}/${key}/shared.hxx)
  # The build folder keeps a copy, from which the build writes the stub again
  # when the temporary folder has lost it. Rewritten whenever the list
  # changes: a copy left from an earlier list would be written over the new
  # stub, and the header named by the new list built from the old one.
  set(copy ${PROJECT_BINARY_DIR}/pch/${kind}.hxx)
  set(old "")
  if(EXISTS ${copy})
    file(READ ${copy} old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${copy} "${text}")
  endif()
  # Another clone may write the same stub at once: write aside, then rename.
  if(NOT EXISTS ${stub})
    file(MAKE_DIRECTORY ${KORVEL_PCH_STUB_DIR}/${key})
    string(RANDOM LENGTH 8 tag)
    file(WRITE ${stub}.${tag} "${text}")
    file(RENAME ${stub}.${tag} ${stub})
  endif()
  add_custom_command(
    OUTPUT ${stub}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KORVEL_PCH_STUB_DIR}/${key}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${copy} ${stub}
    DEPENDS ${copy}
    VERBATIM)
  set(pch ${PROJECT_BINARY_DIR}/pch/${kind}.pch)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" config)
  separate_arguments(flags UNIX_COMMAND
                     "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${config}} ${CMAKE_CXX23_EXTENSION_COMPILE_OPTION}")
  set(defs "$<TARGET_PROPERTY:${carrier},COMPILE_DEFINITIONS>")
  add_custom_command(
    OUTPUT ${pch}
    COMMAND ${CMAKE_CXX_COMPILER} ${flags} "$<$<BOOL:${defs}>:-D$<JOIN:${defs},;-D>>"
            "$<TARGET_PROPERTY:${carrier},COMPILE_OPTIONS>" -Winvalid-pch
            -fpch-instantiate-templates -Xclang -fno-pch-timestamp -x c++-header ${stub} -o ${pch}
    WORKING_DIRECTORY ${KORVEL_PCH_STUB_DIR}/${key}
    DEPENDS ${stub}
    COMMENT "Building the shared precompiled header (${kind})"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_target(korvel_pch_${kind}_header DEPENDS ${pch})
  set_property(GLOBAL PROPERTY KORVEL_PCH_FILE_${kind} ${pch})
endfunction()

function(_korvel_pch_target kind)
  set(stub ${PROJECT_BINARY_DIR}/pch/${kind}.cc)
  file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/pch)
  if(NOT EXISTS ${stub})
    file(WRITE ${stub} "// Carries the shared precompiled header.\n")
  endif()
  add_library(korvel_pch_${kind} STATIC ${stub})
  target_link_libraries(korvel_pch_${kind} PUBLIC ${KORVEL_PCH_LIBS})
  set(headers ${KORVEL_PCH_HEADERS})
  if(kind STREQUAL "test")
    target_link_libraries(korvel_pch_${kind} PUBLIC GTest::gtest GTest::gmock)
    list(APPEND headers <gtest/gtest.h> <gmock/gmock.h>)
    target_compile_options(korvel_pch_${kind} PRIVATE ${KORVEL_TEST_CXX_OPTIONS})
  elseif(kind STREQUAL "svc")
    target_compile_options(korvel_pch_${kind} PRIVATE ${KORVEL_SERVICE_CXX_OPTIONS})
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    _korvel_clang_pch(${kind} korvel_pch_${kind} "${headers}")
  else()
    target_precompile_headers(korvel_pch_${kind} PRIVATE ${headers})
  endif()
endfunction()

# Makes the shared headers' targets; called once, at the top level.
function(korvel_precompiled_headers)
  if(NOT KORVEL_PCH)
    return()
  endif()
  _korvel_pch_target(lib)
  if(KORVEL_SERVICE_CXX_OPTIONS)
    _korvel_pch_target(svc)
  endif()
  if(KORVEL_TESTS)
    _korvel_pch_target(test)
  endif()
endfunction()

function(_korvel_use_pch target kind)
  if(NOT KORVEL_PCH)
    return()
  endif()
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    get_property(pch GLOBAL PROPERTY KORVEL_PCH_FILE_${kind})
    target_compile_options(${target} PRIVATE -Winvalid-pch "SHELL:-Xclang -include-pch -Xclang ${pch}")
    add_dependencies(${target} korvel_pch_${kind}_header)
  else()
    target_precompile_headers(${target} REUSE_FROM korvel_pch_${kind})
  endif()
  # The header was made with these libraries' include paths and macros, and
  # GCC refuses it where a macro it tests differs: the tests' header with
  # GTest's too, which a fuzz harness's replay takes without using GTest.
  target_link_libraries(${target} PRIVATE ${KORVEL_PCH_LIBS})
  if(kind STREQUAL "test")
    target_link_libraries(${target} PRIVATE GTest::gtest GTest::gmock)
  endif()
endfunction()

# Gives a library or benchmark the service options and their shared header:
# every benchmark, and a library whose folder lies under one of
# KORVEL_SERVICE_DIRS.
function(_korvel_compile_as target is_service)
  if(is_service AND KORVEL_SERVICE_CXX_OPTIONS)
    target_compile_options(${target} PRIVATE ${KORVEL_SERVICE_CXX_OPTIONS})
    _korvel_use_pch(${target} svc)
  else()
    _korvel_use_pch(${target} lib)
  endif()
endfunction()

# Compiles a target's sources in units of KORVEL_UNITY_BATCH. The units are
# written here, not by CMake's UNITY_BUILD, so that each includes its files by
# a path relative to itself: a unit's text, and so the compiler cache's key,
# is then the same in every clone (CMake's own units name their sources by
# absolute path). Grouping follows CMake's rules: sources in their order,
# leaving out generated files and those with their own compile properties.
function(_korvel_unity target)
  get_target_property(sources ${target} SOURCES)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/unity)
  set(batch "")
  set(count 0)
  set(index 0)
  set(units "")
  set(grouped "")
  set(members "")
  list(LENGTH sources total)
  set(seen 0)
  foreach(src IN LISTS sources)
    math(EXPR seen "${seen} + 1")
    cmake_path(ABSOLUTE_PATH src BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR} OUTPUT_VARIABLE abs)
    set(take TRUE)
    if(NOT abs MATCHES "\\.(cc|cxx|cpp)$")
      set(take FALSE)
    else()
      foreach(prop GENERATED SKIP_UNITY_BUILD_INCLUSION COMPILE_DEFINITIONS COMPILE_OPTIONS
                   COMPILE_FLAGS INCLUDE_DIRECTORIES)
        get_source_file_property(value ${abs} ${prop})
        if(value)
          set(take FALSE)
        endif()
      endforeach()
    endif()
    if(take)
      file(RELATIVE_PATH rel ${dir} ${abs})
      string(APPEND batch "#include \"${rel}\"\n")
      list(APPEND members ${abs})
      math(EXPR count "${count} + 1")
    endif()
    # A lone file compiles as itself.
    if(count EQUAL 1 AND seen EQUAL total)
      set(batch "")
      set(members "")
      set(count 0)
    endif()
    if(batch AND (count EQUAL KORVEL_UNITY_BATCH OR seen EQUAL total))
      set(unit ${dir}/${target}_${index}.cc)
      set(text "// Generated: one compilation unit of ${target}.\n${batch}")
      # Rewritten only when its text changes, so a configure rebuilds nothing.
      if(EXISTS ${unit})
        file(READ ${unit} old)
      else()
        set(old "")
      endif()
      if(NOT old STREQUAL text)
        file(WRITE ${unit} "${text}")
      endif()
      list(APPEND units ${unit})
      list(APPEND grouped ${members})
      math(EXPR index "${index} + 1")
      set(batch "")
      set(members "")
      set(count 0)
    endif()
  endforeach()
  if(NOT units)
    return()
  endif()
  set_source_files_properties(${grouped} PROPERTIES HEADER_FILE_ONLY ON)
  target_sources(${target} PRIVATE ${units})
endfunction()

function(_korvel_in_service_dir out)
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
  string(REGEX REPLACE "/.*" "" top "${rel}")
  if(top IN_LIST KORVEL_SERVICE_DIRS)
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# korvel_module(<name> [DEPS korvel_x ...] [LIBS ...] [GENERATED src ...]
#               [TEST_DEPS ...] [TEST_LIBS ...] [TEST_TIMEOUT s] [TEST_SHARDS n] [NO_UNITY])
# One static library korvel_<name> (include root src/) from the folder's
# sources, plus one GoogleTest executable korvel_<name>_test from its test
# files when it has any. DEPS/LIBS are public; TEST_DEPS/TEST_LIBS are what
# the tests need besides the library.
function(korvel_module name)
  cmake_parse_arguments(M "NO_UNITY" "TEST_TIMEOUT;TEST_SHARDS" "DEPS;LIBS;GENERATED;TEST_DEPS;TEST_LIBS;FOLDERS"
                        ${ARGN})
  korvel_folder_sources(lib_sources test_sources)
  # FOLDERS: sibling folders whose code calls into this one and back, so
  # they build as one library (a folder listed here has no CMakeLists.txt;
  # a path such as ../netpolicy names a sibling of this folder).
  foreach(folder ${M_FOLDERS})
    korvel_folder_sources(more_lib more_test ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
    list(APPEND lib_sources ${more_lib})
    list(APPEND test_sources ${more_test})
  endforeach()
  if(NOT lib_sources AND NOT M_GENERATED)
    # A folder of headers only: an interface library carries its dependencies.
    add_library(korvel_${name} INTERFACE)
    target_include_directories(korvel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(korvel_${name} INTERFACE ${M_DEPS} ${M_LIBS})
  else()
    add_library(korvel_${name} STATIC ${lib_sources} ${M_GENERATED})
    target_include_directories(korvel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(korvel_${name} PUBLIC ${M_DEPS} ${M_LIBS})
    if(KORVEL_UNITY_LIBS)
      # At the end of the folder's list file, so that source properties set
      # after this call (a commit's definition) still keep a file out.
      cmake_language(EVAL CODE "cmake_language(DEFER CALL _korvel_unity korvel_${name})")
    endif()
    _korvel_in_service_dir(service)
    _korvel_compile_as(korvel_${name} ${service})
  endif()
  if(test_sources AND KORVEL_TESTS)
    if(M_NO_UNITY)
      set(unity NO_UNITY)
    else()
      set(unity "")
    endif()
    korvel_test(${name} SOURCES ${test_sources} DEPS korvel_${name} ${M_TEST_DEPS}
                LIBS ${M_TEST_LIBS} TIMEOUT ${M_TEST_TIMEOUT} SHARDS ${M_TEST_SHARDS} ${unity})
  endif()
endfunction()

# korvel_test(name SOURCES a_test.cc ... DEPS korvel_x ... [TIMEOUT s] [SHARDS n] [NO_UNITY])
# One GoogleTest executable. Its files are compiled in units of
# KORVEL_UNITY_BATCH (a cold build spends most of its time on tests, and
# their files share most headers); NO_UNITY is for a module whose test files
# define the same local names. It is registered with ctest as one test, or
# with SHARDS as n tests that each run a share of its suites
# (src/testmain/suite_shards.cc): on two cores no entry then runs long
# enough to reach its time-out, and the shards keep both cores busy.
function(korvel_test name)
  if(NOT KORVEL_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "NO_UNITY" "TIMEOUT;SHARDS" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(korvel_${name}_test ${T_SOURCES})
  target_link_libraries(korvel_${name}_test PRIVATE ${T_DEPS} ${T_LIBS} GTest::gtest GTest::gmock
                                                    korvel_testmain)
  target_compile_options(korvel_${name}_test PRIVATE ${KORVEL_TEST_CXX_OPTIONS})
  if(KORVEL_UNITY_TESTS AND NOT T_NO_UNITY)
    cmake_language(EVAL CODE "cmake_language(DEFER CALL _korvel_unity korvel_${name}_test)")
  endif()
  _korvel_use_pch(korvel_${name}_test test)
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 900)
  endif()
  if(NOT T_SHARDS OR T_SHARDS LESS 2)
    add_test(NAME ${name} COMMAND korvel_${name}_test)
    set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT}
      ENVIRONMENT "KORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
    return()
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(i RANGE ${last})
    math(EXPR n "${i} + 1")
    set(entry ${name}_${n}of${T_SHARDS})
    add_test(NAME ${entry} COMMAND korvel_${name}_test)
    # Sharded executables are the longest: a larger cost starts them first
    # when ctest has no timings of its own yet (a fresh clone).
    set_tests_properties(${entry} PROPERTIES TIMEOUT ${T_TIMEOUT} COST 100
      ENVIRONMENT "KORVEL_SUITE_SHARDS=${T_SHARDS};KORVEL_SUITE_SHARD=${i};KORVEL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endforeach()
endfunction()

# The allocator of the executable and the benchmarks: mimalloc, chosen by
# measurement (docs/developing.md). Not under the sanitizers, whose own allocator must
# see every allocation.
if(KORVEL_SANITIZE)
  set(KORVEL_ALLOCATOR "")
else()
  find_library(KORVEL_ALLOCATOR mimalloc REQUIRED)
endif()

# korvel_bench(name SOURCES a_bench.cc ... DEPS ...): one benchmark executable (not built in CI:
# docs/developing.md).
function(korvel_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  add_executable(korvel_${name}_bench ${B_SOURCES})
  target_link_libraries(korvel_${name}_bench PRIVATE ${B_DEPS} ${B_LIBS} benchmark::benchmark
                                                     benchmark::benchmark_main ${KORVEL_ALLOCATOR})
  _korvel_compile_as(korvel_${name}_bench TRUE)
endfunction()
