trk_gtest(NAME buffer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/buffer_test.cpp LIBS trk_include)
