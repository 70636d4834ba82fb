# tavik_module(NAME <name> SOURCES ... HEADERS ... [TEST_HEADERS ...] DEPS ... [PRIVATE_DEPS ...])
#   A static library target tavik_<name> (alias tavik::<name>) for the folder it
#   is declared in. Headers are included by their folder: "<name>/<header>.h"
#   for internal/<name>, "cmd/tavik/<header>.h" for cmd/tavik.
#
#   Module boundaries:
#   - HEADERS lists the public headers, usually just the main one; every header
#     of the folder that a public header includes becomes public too (found by
#     reading the #include lines). Only what links a module (DEPS, PRIVATE_DEPS
#     or a test's DEPS) sees its public headers; nothing else of the folder.
#   - Everything in the module's folder is visible to the folder's own
#     sources, tests, fuzzers and benchmarks, and to nothing else.
#   - TEST_HEADERS are test helpers other folders' tests may use: a test sees
#     those of the modules in its DEPS and of base.
#   - Without HEADERS every header of the folder is public (and CMake warns):
#     declare them when the module settles. `HEADERS` with nothing after it
#     means none.
#   So a new module needs one line more than a plain library: HEADERS <name>.h.
# tavik_test(NAME <name> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
#   A GoogleTest executable registered with CTest.
# tavik_fuzzer(NAME <name> SOURCES ... DEPS ...)
#   A libFuzzer target, built only with -DTAVIK_FUZZ=ON.
# tavik_bench(NAME <name> SOURCES ... DEPS ...)
#   A benchmark program (not a test).
#
# The build writes the module graph by folder to <build>/tavik_modules.txt
# ("share: base http", "cmd/tavik: api ..."): what the modules of a folder and
# its programs (executables that are not tests, fuzzers or benchmarks) link.
# tools/check_architecture.py compares it with the arrows of
# docs/ARCHITECTURE.md. Modules named *_testing (test helpers) are left out.
include(CMakeParseArguments)

set(TAVIK_INCLUDE_ROOT ${CMAKE_BINARY_DIR}/include)

# The include prefix of the current folder: "share" for internal/share,
# "cmd/tavik" for cmd/tavik.
function(_tavik_prefix out)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR}/internal ${CMAKE_CURRENT_SOURCE_DIR})
  if(rel MATCHES "^\\.\\.")
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(${out} ${rel} PARENT_SCOPE)
endfunction()

# The folder's private include folder: <prefix> in it links to the folder.
function(_tavik_private_dir out)
  _tavik_prefix(prefix)
  string(REPLACE "/" "_" key ${prefix})
  set(dir ${TAVIK_INCLUDE_ROOT}/private/${key})
  if(NOT IS_SYMLINK ${dir}/${prefix})
    get_filename_component(parent ${dir}/${prefix} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR} ${dir}/${prefix} SYMBOLIC)
  endif()
  set(${out} ${dir} PARENT_SCOPE)
endfunction()

# `headers` and every header of the folder they include, transitively.
function(_tavik_header_closure out prefix)
  set(todo ${ARGN})
  set(done "")
  while(todo)
    list(POP_FRONT todo h)
    if(h IN_LIST done)
      continue()
    endif()
    set(file ${CMAKE_CURRENT_SOURCE_DIR}/${h})
    if(NOT EXISTS ${file})
      message(FATAL_ERROR "${CMAKE_CURRENT_LIST_FILE}: no header ${h} in ${CMAKE_CURRENT_SOURCE_DIR}")
    endif()
    list(APPEND done ${h})
    # Edits of a public header may add includes: read it again then.
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"${prefix}/[^\"]+\"")
    foreach(line ${lines})
      string(REGEX REPLACE ".*\"${prefix}/([^\"]+)\".*" "\\1" inc "${line}")
      list(APPEND todo ${inc})
    endforeach()
  endwhile()
  set(${out} ${done} PARENT_SCOPE)
endfunction()

# Fills `dir`/<prefix>/ with links to `headers` of the current folder.
function(_tavik_link_headers dir prefix)
  file(REMOVE_RECURSE ${dir})
  foreach(h ${ARGN})
    get_filename_component(sub ${dir}/${prefix}/${h} DIRECTORY)
    file(MAKE_DIRECTORY ${sub})
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${dir}/${prefix}/${h} SYMBOLIC)
  endforeach()
  file(MAKE_DIRECTORY ${dir})
endfunction()

# The module names among `libs` ("tavik::store" -> "store").
function(_tavik_module_names out)
  set(names "")
  foreach(l ${ARGN})
    if(l MATCHES "^tavik::(.+)$")
      list(APPEND names ${CMAKE_MATCH_1})
    endif()
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

function(tavik_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;HEADERS;TEST_HEADERS;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(tavik_${M_NAME} STATIC ${M_SOURCES})
  add_library(tavik::${M_NAME} ALIAS tavik_${M_NAME})
  target_link_libraries(tavik_${M_NAME} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})

  _tavik_prefix(prefix)
  _tavik_private_dir(private)
  if(NOT M_HEADERS AND NOT "HEADERS" IN_LIST M_KEYWORDS_MISSING_VALUES)
    message(AUTHOR_WARNING "tavik_module(${M_NAME}): no HEADERS given, so every header of "
                           "${prefix}/ is public; list the public ones")
    file(GLOB_RECURSE M_HEADERS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} CONFIGURE_DEPENDS
         ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  endif()
  _tavik_header_closure(public ${prefix} ${M_HEADERS})
  set(public_dir ${TAVIK_INCLUDE_ROOT}/public/${M_NAME})
  _tavik_link_headers(${public_dir} ${prefix} ${public})
  target_include_directories(tavik_${M_NAME} PUBLIC ${public_dir} PRIVATE ${private})

  if(M_TEST_HEADERS)
    _tavik_header_closure(testing ${prefix} ${M_TEST_HEADERS})
    set(testing_dir ${TAVIK_INCLUDE_ROOT}/testing/${M_NAME})
    _tavik_link_headers(${testing_dir} ${prefix} ${testing})
    add_library(tavik_${M_NAME}_test_headers INTERFACE)
    target_include_directories(tavik_${M_NAME}_test_headers INTERFACE ${testing_dir})
  endif()

  set_property(GLOBAL PROPERTY TAVIK_FOLDER_${M_NAME} ${prefix})
  if(NOT M_NAME MATCHES "_testing$")
    _tavik_module_names(deps ${M_DEPS} ${M_PRIVATE_DEPS})
    list(JOIN deps "," deps)
    set_property(GLOBAL APPEND PROPERTY TAVIK_GRAPH_EDGES "${prefix}:${deps}")
  endif()
endfunction()

# Private headers of the current folder and the test headers of `deps` (and
# base) for a test, fuzzer or benchmark target.
function(_tavik_folder_includes target)
  _tavik_private_dir(private)
  target_include_directories(${target} PRIVATE ${private})
  _tavik_module_names(deps tavik::base ${ARGN})
  # Resolved when the build is generated: the module may be declared in a
  # folder that comes later.
  foreach(d ${deps})
    target_link_libraries(${target} PRIVATE $<TARGET_NAME_IF_EXISTS:tavik_${d}_test_headers>)
  endforeach()
endfunction()

function(tavik_test)
  if(NOT TAVIK_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  set_property(TARGET ${T_NAME} PROPERTY TAVIK_KIND test)
  target_link_libraries(${T_NAME} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  _tavik_folder_includes(${T_NAME} ${T_DEPS})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
endfunction()

function(tavik_fuzzer)
  if(NOT TAVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  set_property(TARGET ${F_NAME} PROPERTY TAVIK_KIND fuzzer)
  target_link_libraries(${F_NAME} PRIVATE ${F_DEPS})
  _tavik_folder_includes(${F_NAME} ${F_DEPS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  set_property(GLOBAL APPEND PROPERTY TAVIK_FUZZERS ${F_NAME})
endfunction()

function(tavik_bench)
  if(NOT TAVIK_BENCH OR TAVIK_SANITIZE OR TAVIK_FUZZ)
    return()
  endif()
  cmake_parse_arguments(B "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  set_property(TARGET ${B_NAME} PROPERTY TAVIK_KIND bench)
  target_link_libraries(${B_NAME} PRIVATE ${B_DEPS})
  _tavik_folder_includes(${B_NAME} ${B_DEPS})
endfunction()

# Programs: executables below `dir` that are not tests, fuzzers or benchmarks.
function(_tavik_collect_programs dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    get_target_property(kind ${t} TAVIK_KIND)
    if(type STREQUAL "EXECUTABLE" AND NOT kind)
      file(RELATIVE_PATH prefix ${CMAKE_SOURCE_DIR}/internal ${dir})
      if(prefix MATCHES "^\\.\\.")
        file(RELATIVE_PATH prefix ${CMAKE_SOURCE_DIR} ${dir})
      endif()
      get_target_property(libs ${t} LINK_LIBRARIES)
      _tavik_module_names(deps ${libs})
      list(JOIN deps "," deps)
      set_property(GLOBAL APPEND PROPERTY TAVIK_GRAPH_EDGES "${prefix}:${deps}")
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    _tavik_collect_programs(${d})
  endforeach()
endfunction()

# After the whole tree is read: the module graph for the architecture check.
function(_tavik_write_module_graph)
  _tavik_collect_programs(${CMAKE_SOURCE_DIR})
  get_property(edges GLOBAL PROPERTY TAVIK_GRAPH_EDGES)
  set(folders "")
  foreach(e ${edges})
    string(REGEX REPLACE ":.*" "" folder "${e}")
    list(APPEND folders ${folder})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  list(SORT folders)
  set(text "")
  foreach(folder ${folders})
    set(uses "")
    foreach(e ${edges})
      string(REGEX REPLACE ":.*" "" from "${e}")
      if(NOT from STREQUAL folder)
        continue()
      endif()
      string(REGEX REPLACE "^[^:]*:" "" deps "${e}")
      string(REPLACE "," ";" deps "${deps}")
      foreach(d ${deps})
        get_property(to GLOBAL PROPERTY TAVIK_FOLDER_${d})
        if(to AND NOT to STREQUAL folder AND NOT d MATCHES "_testing$")
          list(APPEND uses ${to})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES uses)
    list(SORT uses)
    list(JOIN uses " " uses)
    string(APPEND text "${folder}: ${uses}\n")
  endforeach()
  file(WRITE ${CMAKE_BINARY_DIR}/tavik_modules.txt "${text}")
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _tavik_write_module_graph)
