trk_gtest(NAME config_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/concurrency_test.cpp LIBS trk_include THREADED)
if(TARGET config_threads_test)
  target_compile_definitions(config_threads_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
