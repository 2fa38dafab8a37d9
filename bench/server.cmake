trk_bench(NAME aiprivate_push_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Server/push_bench.cpp LIBS trk_server)
