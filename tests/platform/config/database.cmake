trk_gtest(NAME database_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp LIBS trk_include)
