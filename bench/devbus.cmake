trk_bench(NAME devbus_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/devbus_bench.cpp LIBS trk_devsim)
