trk_bench(NAME nn_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nn_bench.cpp LIBS trk_include)
