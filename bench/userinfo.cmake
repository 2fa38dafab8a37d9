trk_bench(NAME targetgroup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetgroup_bench.cpp LIBS trk_userinfo)
target_compile_definitions(targetgroup_bench PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
