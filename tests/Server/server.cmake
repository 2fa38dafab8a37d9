trk_gtest(NAME aiprivate_proto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/proto_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp LIBS trk_server THREADED
          TIMEOUT 60)
trk_gtest(NAME aiprivate_server_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/server_test.cpp ${CMAKE_CURRENT_LIST_DIR}/tsan_suppressions.cpp LIBS trk_server THREADED
          TIMEOUT 90)
