trk_gtest(NAME targetmonitor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetmonitor_test.cpp LIBS trk_userinfo)
