trk_gtest(NAME gimbal_util_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_util_test.cpp LIBS trk_device)
