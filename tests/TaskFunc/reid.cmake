trk_gtest(NAME reid_task_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_task_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME reid_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_loop_test.cpp LIBS trk_taskfunc TIMEOUT 300)
trk_gtest(NAME reid_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_concurrency_test.cpp LIBS trk_taskfunc
          THREADED)
