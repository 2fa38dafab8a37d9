trk_gtest(NAME log_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_server_test.cpp LIBS trk_include)
trk_gtest(NAME displayer_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/displayer_test.cpp THREADED)
trk_gtest(NAME log_rate_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_rate_test.cpp LIBS trk_platform THREADED)
