trk_gtest(NAME divp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/divp_test.cpp LIBS trk_platform)
