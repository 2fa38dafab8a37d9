trk_gtest(NAME wire_codec_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wire_codec_test.cpp LIBS trk_include)
