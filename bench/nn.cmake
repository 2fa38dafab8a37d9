trk_bench(NAME nn_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/nn_bench.cpp LIBS trk_include)
target_compile_definitions(nn_bench PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
