trk_gtest(NAME proto_schema_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/schema_test.cpp LIBS trk_proto)
