trk_gtest(NAME frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp LIBS trk_platform THREADED)
