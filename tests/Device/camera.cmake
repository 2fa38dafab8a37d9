trk_gtest(NAME camera_stru_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_stru_test.cpp LIBS trk_device)
