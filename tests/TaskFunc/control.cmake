trk_gtest(NAME control_filters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_filters_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME distance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/distance_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME controller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME gimbal_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_control_test.cpp LIBS trk_taskfunc trk_device)
trk_gtest(NAME control_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_threads_test.cpp LIBS trk_taskfunc
          THREADED)
