trk_bench(NAME targetgroup_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetgroup_bench.cpp LIBS trk_userinfo)
trk_bench(NAME targetchecker_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetchecker_bench.cpp LIBS trk_userinfo)
