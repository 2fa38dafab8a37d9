trk_gtest(NAME mmz_memory_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mmz_memory_test.cpp LIBS trk_platform THREADED)
trk_gtest(NAME image_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_test.cpp LIBS trk_platform)
trk_gtest(NAME mmz_shared_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mmz_shared_test.cpp LIBS trk_platform)
