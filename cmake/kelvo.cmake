# Helpers shared by every folder's CMakeLists.txt.
#
# Each source folder is one static library built from its *.cpp files, minus
# tests (*_test.cpp) and program entry points (main.cpp, *_main.cpp). Its tests
# are one executable per folder, labelled with the folder's name, so
# `ctest -L protocol` runs one folder's tests.

# kelvo_library(<target> [SOURCES <files...>] [EXCLUDE <files...>]
#               [SUBDIRS <folders...>] [DEPS <targets...>])
# SOURCES names the files instead of taking the folder's; EXCLUDE leaves files
# of the folder to another target. SUBDIRS adds the sources of subfolders that
# belong to the same layer (one library, its code grouped by subsystem); each
# such subfolder has a CMakeLists.txt of its own for its tests.
function(kelvo_library target)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXCLUDE;SUBDIRS;DEPS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/ OUTPUT_VARIABLE srcs)
  else()
    set(globs ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
    foreach(d IN LISTS ARG_SUBDIRS)
      list(APPEND globs ${CMAKE_CURRENT_SOURCE_DIR}/${d}/*.cpp)
    endforeach()
    file(GLOB srcs CONFIGURE_DEPENDS ${globs})
    list(FILTER srcs EXCLUDE REGEX "(_test|_main|/main)\\.cpp$")
    foreach(f IN LISTS ARG_EXCLUDE)
      list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endforeach()
  endif()
  if(NOT srcs)  # a folder whose code has not landed yet
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} Threads::Threads)
    return()
  endif()
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} Threads::Threads)
endfunction()

# kelvo_tests(<label> [SHARDS <n>] [DEPS <targets...>] [PROGRAMS <targets...>])
# PROGRAMS are built before the tests run; their folder reaches the tests as
# KELVO_BIN_DIR. Shared fixtures are under KELVO_TEST_DATA, npm test data under
# KELVO_NPM_DIR.
function(kelvo_tests label)
  cmake_parse_arguments(ARG "" "SHARDS" "DEPS;PROGRAMS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT srcs)
    return()
  endif()
  set(exe ${label}_tests)
  add_executable(${exe} ${srcs})
  set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${KELVO_TEST_DIR})
  target_link_libraries(${exe} PRIVATE ${ARG_DEPS} GTest::gtest_main GTest::gmock)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    # Test files are mostly macro-expanded assertions: optimising them costs far
    # more compile time than it saves at run time.
    target_compile_options(${exe} PRIVATE -O0)
  endif()
  if(KELVO_SANITIZE)
    # The undefined-behaviour checks matter in the code under test, not in
    # the expanded assertions of the tests themselves, where they cost about
    # 40% of the compile time. AddressSanitizer stays on.
    target_compile_options(${exe} PRIVATE -fno-sanitize=undefined)
  endif()
  target_compile_definitions(${exe} PRIVATE
    KELVO_BIN_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}"
    KELVO_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
    KELVO_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    KELVO_NPM_DIR="${KELVO_NPM_DIR}")
  if(ARG_PROGRAMS)
    add_dependencies(${exe} ${ARG_PROGRAMS})
  endif()
  # Each executable runs as a few shards rather than one process per test:
  # starting a sanitized test binary costs about a second, far more than most
  # tests. `<label>_tests --gtest_filter=...` runs single tests.
  if(NOT ARG_SHARDS)
    set(ARG_SHARDS 2)
  endif()
  math(EXPR last "${ARG_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${label}.${i} COMMAND ${exe} --gtest_brief=1)
    set_tests_properties(${label}.${i} PROPERTIES LABELS ${label} TIMEOUT 600
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${i}")
  endforeach()
endfunction()

# kelvo_kernel_module(<target> [OUTPUT_DIR <dir>] [SOURCES] <files...>): a
# kernel library, the shared object the compute device loads by path
# (platform/gpu/kernel_abi.h). Only its kernel symbols are exported. It lands
# in the tests' folder unless OUTPUT_DIR says otherwise.
function(kelvo_kernel_module target)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES" ${ARGN})
  if(NOT ARG_OUTPUT_DIR)
    set(ARG_OUTPUT_DIR ${KELVO_TEST_DIR})
  endif()
  add_library(${target} MODULE ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  set_target_properties(${target} PROPERTIES PREFIX "" LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR}
                        CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
endfunction()
