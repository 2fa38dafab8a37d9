trk_gtest(NAME version_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/version_test.cpp LIBS trk_include)
