trk_gtest(NAME sim_gimbal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/sim_gimbal_test.cpp LIBS trk_devsim THREADED)
