# Both guided-filter blends at 1920 x 1080 against memcpy of 64 MiB (own main: prints the ratios).
if(TARGET trk_tools_common)
  add_executable(blend_bench ${CMAKE_CURRENT_LIST_DIR}/tools/blend_bench.cpp)
  target_include_directories(blend_bench PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(blend_bench PRIVATE trk_tools_common benchmark::benchmark)
endif()
# The NV12 mask renderer on 1, 2 and 4 threads (own main: prints the speed-ups).
if(TARGET trk_tools_common)
  add_executable(render_bench ${CMAKE_CURRENT_LIST_DIR}/tools/render_bench.cpp)
  target_include_directories(render_bench PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(render_bench PRIVATE trk_tools_common benchmark::benchmark)
endif()
# One box-blur run against cv::blur (when OpenCV's imgproc and core are installed: Debian's
# libopencv-imgproc-dev has no CMake or pkg-config file, so they are found by name) and a
# plain-division run (own main: prints the ratios).
if(TARGET trk_tools_common)
  find_path(TRK_OPENCV_INCLUDE_DIR opencv2/imgproc.hpp PATH_SUFFIXES opencv4)
  find_library(TRK_OPENCV_IMGPROC_LIBRARY opencv_imgproc)
  find_library(TRK_OPENCV_CORE_LIBRARY opencv_core)
  add_executable(blur_bench ${CMAKE_CURRENT_LIST_DIR}/tools/blur_bench.cpp)
  target_include_directories(blur_bench PRIVATE ${TRK_INCLUDE_DIRS})
  target_link_libraries(blur_bench PRIVATE trk_tools_common benchmark::benchmark)
  if(TRK_OPENCV_INCLUDE_DIR AND TRK_OPENCV_IMGPROC_LIBRARY AND TRK_OPENCV_CORE_LIBRARY)
    target_include_directories(blur_bench SYSTEM PRIVATE ${TRK_OPENCV_INCLUDE_DIR})
    target_link_libraries(blur_bench PRIVATE ${TRK_OPENCV_IMGPROC_LIBRARY} ${TRK_OPENCV_CORE_LIBRARY})
    target_compile_definitions(blur_bench PRIVATE TRK_HAVE_OPENCV_IMGPROC)
  endif()
endif()
