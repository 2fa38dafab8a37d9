trk_gtest(NAME mtclient_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mtclient_test.cpp LIBS trk_platform)
