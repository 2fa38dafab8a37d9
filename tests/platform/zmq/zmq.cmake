trk_gtest(NAME requester_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/requester_test.cpp ${CMAKE_CURRENT_LIST_DIR}/zmq_tsan_suppressions.cpp
  LIBS trk_platform THREADED)
