trk_bench(NAME blob_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_bench.cpp LIBS trk_include)
