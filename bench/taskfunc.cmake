trk_bench(NAME reid_task_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_task_bench.cpp LIBS trk_taskfunc)
