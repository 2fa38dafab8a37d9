trk_gtest(NAME paramcfg_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/paramcfg_test.cpp LIBS trk_include)
