trk_gtest(NAME frame_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_test.cpp LIBS trk_platform THREADED)
trk_gtest(NAME detection_feed_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/detection_feed_test.cpp LIBS trk_platform THREADED)
