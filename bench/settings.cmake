# One settings change with 0, 1,000 and 3,275 presets stored: time and transient heap (own main:
# prints the ratios to the change with none).
add_executable(settings_bench ${CMAKE_CURRENT_LIST_DIR}/settings_bench.cpp)
target_include_directories(settings_bench PRIVATE ${TRK_INCLUDE_DIRS})
target_link_libraries(settings_bench PRIVATE trk_uset benchmark::benchmark)
