trk_gtest(NAME aistatus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aistatus_test.cpp LIBS trk_mix THREADED)
trk_gtest(NAME aistatus_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aistatus_threads_test.cpp
          LIBS trk_mix trk_devsim THREADED)
trk_gtest(NAME gimbal_sleep_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_sleep_test.cpp LIBS trk_device)
