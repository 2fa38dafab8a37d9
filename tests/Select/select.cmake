trk_gtest(NAME selectstatus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectstatus_test.cpp LIBS trk_select THREADED)
trk_gtest(NAME selectapp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectapp_test.cpp LIBS trk_select trk_platform THREADED)
