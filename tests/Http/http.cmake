trk_gtest(NAME http_view_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/view_test.cpp LIBS trk_http)
