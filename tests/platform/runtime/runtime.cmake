trk_gtest(NAME runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp LIBS trk_platform THREADED TIMEOUT 60)
