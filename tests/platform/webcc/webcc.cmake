trk_gtest(NAME webcc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/webcc_test.cpp LIBS trk_platform)
