trk_gtest(NAME factories_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/factories_test.cpp LIBS trk_include)
