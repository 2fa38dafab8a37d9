trk_gtest(NAME config_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp LIBS trk_include THREADED)
