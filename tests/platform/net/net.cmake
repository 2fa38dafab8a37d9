trk_gtest(NAME tcp_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_server_test.cpp LIBS trk_include THREADED TIMEOUT 60)
trk_gtest(NAME tcp_single_poller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tcp_single_poller_test.cpp LIBS trk_include THREADED)
trk_gtest(NAME accept_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/accept_loop_test.cpp LIBS trk_platform THREADED)
