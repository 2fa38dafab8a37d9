trk_bench(NAME reid_task_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/reid_task_bench.cpp LIBS trk_taskfunc)
target_compile_definitions(reid_task_bench PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
