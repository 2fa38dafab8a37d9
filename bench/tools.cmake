# Both guided-filter blends at 1920 x 1080 against memcpy of 64 MiB (own main: prints the ratios).
if(TARGET trk_tools_common)
  add_executable(blend_bench ${CMAKE_CURRENT_LIST_DIR}/tools/blend_bench.cpp)
  target_include_directories(blend_bench PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(blend_bench PRIVATE trk_tools_common benchmark::benchmark)
endif()
