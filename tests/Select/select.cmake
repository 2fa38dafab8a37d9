trk_gtest(NAME selectstatus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectstatus_test.cpp LIBS trk_select THREADED)
