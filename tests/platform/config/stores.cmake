trk_gtest(NAME stores_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stores_test.cpp LIBS trk_include)
