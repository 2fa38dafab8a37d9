trk_gtest(NAME orvi_proto_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/orvi_proto_test.cpp LIBS trk_device THREADED)
