trk_gtest(NAME reid_task_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_task_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME reid_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_loop_test.cpp LIBS trk_taskfunc TIMEOUT 300)
trk_gtest(NAME reid_concurrency_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_concurrency_test.cpp LIBS trk_taskfunc
          THREADED)
foreach(t reid_task_test reid_loop_test reid_concurrency_test)
  if(TARGET ${t})
    target_compile_definitions(${t} PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  endif()
endforeach()
