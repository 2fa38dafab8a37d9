trk_gtest(NAME control_filters_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_filters_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME distance_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/distance_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME controller_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/controller_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME framing_pinned_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/framing_pinned_test.cpp LIBS trk_taskfunc)
trk_gtest(NAME gimbal_control_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_control_test.cpp LIBS trk_taskfunc trk_device)
trk_gtest(NAME control_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_threads_test.cpp LIBS trk_taskfunc
          THREADED)

# The outside caller of the tracking chain (shared by the bus tests, the closed-loop
# simulation and the control benchmark).
add_library(trk_control_harness STATIC ${CMAKE_CURRENT_LIST_DIR}/ControlHarness.cpp
            ${CMAKE_CURRENT_LIST_DIR}/ClosedLoop.cpp)
target_include_directories(trk_control_harness PUBLIC ${TRK_INCLUDE_DIRS})
target_compile_definitions(trk_control_harness PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(trk_control_harness PUBLIC trk_mix trk_devsim)
trk_gtest(NAME control_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_bus_test.cpp LIBS trk_control_harness)
trk_gtest(NAME closed_loop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/closed_loop_test.cpp LIBS trk_control_harness)
# The goals over the envelope of conditions: host trees only (under the board's emulator the
# runs would take too long; the board build runs the same loop through closed_loop_test).
if(NOT CMAKE_CROSSCOMPILING)
  trk_gtest(NAME closed_loop_envelope_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/closed_loop_envelope_test.cpp
            LIBS trk_control_harness)
endif()
# The selection's resets and notices on the real chain and hub (threaded: a reset against the step).
trk_gtest(NAME target_change_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/target_change_test.cpp
          LIBS trk_control_harness THREADED)
# The tuner of the tracking parameters on the closed loop (run by hand, never by ctest).
add_executable(closed_loop_tune ${CMAKE_CURRENT_LIST_DIR}/closed_loop_tune.cpp)
target_include_directories(closed_loop_tune PRIVATE ${TRK_INCLUDE_DIRS})
target_compile_definitions(closed_loop_tune PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
target_link_libraries(closed_loop_tune PRIVATE trk_control_harness)
