trk_gtest(NAME guarded_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/guarded_test.cpp LIBS trk_include THREADED)
