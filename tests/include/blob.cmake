trk_gtest(NAME blob_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_test.cpp LIBS trk_include)
