trk_gtest(NAME lpad_base_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_base_test.cpp LIBS trk_launchpad)
trk_gtest(NAME lpad_zoom_roll_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_zoom_roll_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim)
trk_gtest(NAME lpad_move_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_move_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim)
trk_gtest(NAME lpad_shot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_shot_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim)
trk_gtest(NAME lpad_moving_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_moving_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim)
trk_gtest(NAME lpad_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_threads_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim THREADED)
trk_gtest(NAME lpad_gen_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_gen_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim)
trk_gtest(NAME lpad_executor_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_executor_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim)
trk_gtest(NAME lpad_executor_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_executor_e2e_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim THREADED)
trk_gtest(NAME lpad_executor_threads_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_executor_threads_test.cpp
          LIBS trk_launchpad trk_mix trk_devsim THREADED)
# The running service (needs the built trkhost).
trk_gtest(NAME lpad_blackbox_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_blackbox_test.cpp
          LIBS trk_devsim trk_include nlohmann_json::nlohmann_json THREADED TIMEOUT 300 TRKHOST)
