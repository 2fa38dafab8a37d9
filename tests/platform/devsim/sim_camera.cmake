trk_gtest(NAME sim_camera_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_camera_test.cpp LIBS trk_devsim)
