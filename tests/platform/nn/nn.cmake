trk_gtest(NAME network_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/network_test.cpp LIBS trk_include)
trk_gtest(NAME frame_resource_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_resource_test.cpp LIBS trk_include THREADED)
trk_gtest(NAME blob_runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blob_runtime_test.cpp LIBS trk_include)
