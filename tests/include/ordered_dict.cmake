trk_gtest(NAME ordered_dict_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ordered_dict_test.cpp LIBS trk_include THREADED)
