trk_gtest(NAME serialization_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/serialization_test.cpp LIBS trk_serialization)
