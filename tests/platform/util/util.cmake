trk_gtest(NAME util_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_test.cpp LIBS trk_include)
trk_gtest(NAME util_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/util_threads_test.cpp LIBS trk_include THREADED)
