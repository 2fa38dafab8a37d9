trk_gtest(NAME aijson_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aijson_test.cpp LIBS trk_device trk_mix)
