trk_gtest(NAME commif_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/commif_test.cpp ${CMAKE_SOURCE_DIR}/tests/platform/zmq/zmq_tsan_suppressions.cpp
  LIBS trk_mix THREADED)
trk_gtest(NAME wiring_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/wiring_test.cpp LIBS trk_mix)
