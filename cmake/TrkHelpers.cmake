include(GoogleTest)

# A sanitizer report anywhere in a test's output fails it.
# One alternation rather than a list: a list would be split into separate arguments when it is
# handed on to the per-case test properties.
set(TRK_TEST_FAIL_REGEX "ERROR: AddressSanitizer|runtime error:|WARNING: ThreadSanitizer|ERROR: LeakSanitizer")

# A cross-built tree runs its programs under an emulator (the toolchain file's
# CMAKE_CROSSCOMPILING_EMULATOR): ctest puts it in front of every test, and tests that start
# another program of the tree get it as TRK_EMULATOR (its words separated by spaces).
set(TRK_EMULATOR "")
if(CMAKE_CROSSCOMPILING AND CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " TRK_EMULATOR)
endif()

# Extra compile flags for the test programs' own sources (not the libraries they test):
# scripts/test builds them with -Og in the sanitizer trees, where test bodies (gtest macros,
# tables) are most of the compile time and gain nothing from the tree's -O1.
set(TRK_TEST_FLAGS "" CACHE STRING "extra compile flags for test sources")
separate_arguments(TRK_TEST_FLAG_LIST UNIX_COMMAND "${TRK_TEST_FLAGS}")

# All test targets of the tree depend on this one; building it builds exactly the tests
# the tree runs (in a ThreadSanitizer tree only the threaded ones).
if(NOT TARGET trk_all_tests)
  add_custom_target(trk_all_tests)
endif()

if(NOT TARGET trk_all_fuzz)
  add_custom_target(trk_all_fuzz)
endif()

# trk_gtest(NAME <name> SOURCES <files...> [LIBS <targets...>] [THREADED] [LABELS <labels...>]
#           [TIMEOUT <seconds>] [NO_MAIN] [TRKHOST] [TOOLS <targets...>] [PORTS <ports...>])
# One test program; each of its cases becomes a ctest test of its own (a fresh process per
# case, so singletons that read their settings once start clean). THREADED tests are also
# built and run in the ThreadSanitizer tree; the others are left out of that tree. Every test
# gets the source folder as TRK_SOURCE_DIR (for the shipped configuration files). TRKHOST tests
# start the built service program: they are defined only where it is built, depend on it and
# get its path as TRKHOST_PATH. TOOLS tests start other built programs the same way: each
# <tool> gives <TOOL>_PATH (upper case); without one of them the test is not defined. PORTS
# are the fixed TCP ports the test's programs listen on: each is a ctest resource lock, so
# tests sharing a port never run at the same time.
function(trk_gtest)
  cmake_parse_arguments(T "THREADED;NO_MAIN;TRKHOST" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;TOOLS;PORTS" ${ARGN})
  if(TRK_SANITIZE STREQUAL "thread" AND NOT T_THREADED)
    return()
  endif()
  if(T_TRKHOST AND NOT TARGET trkhost)
    return()
  endif()
  foreach(tool ${T_TOOLS})
    if(NOT TARGET ${tool})
      return()
    endif()
  endforeach()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  # A test's sources are compiled one by one: in a unity batch GCC takes a test's fixtures in
  # anonymous namespaces for a header's and warns on every test of them.
  set_target_properties(${T_NAME} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${T_NAME} PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gmock)
  if(NOT T_NO_MAIN)
    target_link_libraries(${T_NAME} PRIVATE trk_test_main)
    if(TRK_TEST_PCH)
      target_precompile_headers(${T_NAME} REUSE_FROM ${TRK_TEST_PCH})
    endif()
  endif()
  add_dependencies(trk_all_tests ${T_NAME})
  target_compile_definitions(${T_NAME} PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  target_compile_options(${T_NAME} PRIVATE ${TRK_TEST_FLAG_LIST})
  # Under AddressSanitizer a position-independent test program carries some 600 000 relative
  # relocations (most of them the sanitizer's records of every global), which the loader
  # applies, page by page, in each of the tree's ~700 test processes; under the board's
  # emulator the loader's work is emulated too. Test programs are never shipped: they are
  # linked at a fixed address. (ThreadSanitizer's memory layout expects position-independent
  # programs; its tree keeps them.)
  if(TRK_SANITIZE STREQUAL "address" OR CMAKE_CROSSCOMPILING)
    target_link_options(${T_NAME} PRIVATE -no-pie)
  endif()
  if(TRK_EMULATOR)
    target_compile_definitions(${T_NAME} PRIVATE TRK_EMULATOR="${TRK_EMULATOR}")
  endif()
  if(T_TRKHOST)
    add_dependencies(${T_NAME} trkhost)
    target_compile_definitions(${T_NAME} PRIVATE TRKHOST_PATH="$<TARGET_FILE:trkhost>")
  endif()
  foreach(tool ${T_TOOLS})
    string(TOUPPER ${tool} upper)
    add_dependencies(${T_NAME} ${tool})
    target_compile_definitions(${T_NAME} PRIVATE ${upper}_PATH="$<TARGET_FILE:${tool}>")
  endforeach()
  set(locks "")
  foreach(port ${T_PORTS})
    list(APPEND locks "tcp_port_${port}")
  endforeach()
  set(lock_property "")
  if(locks)
    # Escaped so that the list reaches the per-case properties whole.
    string(REPLACE ";" "\\;" locks "${locks}")
    set(lock_property RESOURCE_LOCK "${locks}")
  endif()
  set(labels ${T_LABELS})
  if(T_THREADED)
    list(APPEND labels threaded)
  endif()
  gtest_discover_tests(${T_NAME}
    TEST_PREFIX "${T_NAME}."
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES
      FAIL_REGULAR_EXPRESSION "${TRK_TEST_FAIL_REGEX}"
      TIMEOUT ${T_TIMEOUT}
      ${lock_property}
      LABELS "${labels}")
endfunction()

# trk_bench(NAME <name> SOURCES <files...> [LIBS <targets...>])
function(trk_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  add_executable(${B_NAME} ${B_SOURCES})
  target_include_directories(${B_NAME} PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark benchmark::benchmark_main)
  target_compile_definitions(${B_NAME} PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endfunction()

# trk_fuzz(NAME <name> SOURCES <files...> [LIBS <targets...>] [CORPUS <dir>])
# Registers a ctest test that replays the corpus and then fuzzes for TRK_FUZZ_SECONDS.
set(TRK_FUZZ_SECONDS 10 CACHE STRING "seconds each fuzz target runs in the fuzz tree's tests")
function(trk_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  add_executable(${F_NAME} ${F_SOURCES})
  target_include_directories(${F_NAME} PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
  target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
  add_dependencies(trk_all_fuzz ${F_NAME})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${F_NAME}_corpus)
  set(seed "")
  if(F_CORPUS)
    set(seed "'${F_CORPUS}'")
  endif()
  # The first corpus folder receives new inputs; the checked-in seed corpus is only read. An
  # undefined-behaviour report ends the run like any other finding (halt_on_error).
  add_test(NAME ${F_NAME}
    COMMAND sh -c "mkdir -p '${work}' && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 '$<TARGET_FILE:${F_NAME}>' -max_total_time=${TRK_FUZZ_SECONDS} -rss_limit_mb=512 -malloc_limit_mb=64 -timeout=10 '${work}' ${seed}")
  set_tests_properties(${F_NAME} PROPERTIES LABELS fuzz TIMEOUT 600)
endfunction()

# Includes every *.cmake file below a folder, in a stable order: each test, benchmark or
# fuzz area keeps its own file, so areas never edit each other's.
function(trk_include_parts dir)
  file(GLOB_RECURSE parts CONFIGURE_DEPENDS "${dir}/*.cmake")
  list(SORT parts)
  foreach(p ${parts})
    include(${p})
  endforeach()
endfunction()
