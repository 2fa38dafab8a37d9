# The model frame servers under one pipelining connection, against echo sessions of the same
# sizes (own main: prints the ratios and p99 reply times).
if(TARGET trk_tools_common)
  add_executable(frame_server_bench ${CMAKE_CURRENT_LIST_DIR}/tools/frame_server_bench.cpp)
  target_include_directories(frame_server_bench PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(frame_server_bench PRIVATE trk_tools_common benchmark::benchmark)
endif()
