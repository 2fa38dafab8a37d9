# The hub's camera commands, the mirror change and check and the mirror and flip agreement,
# over the device bus with the simulated camera.
trk_gtest(NAME hub_camera_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_camera_test.cpp LIBS trk_mix trk_devsim THREADED)
# The running service's mirror command with the simulated camera and gimbal (needs the built trkhost).
trk_gtest(NAME hub_camera_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_camera_e2e_test.cpp
          LIBS trk_devsim trk_include THREADED TIMEOUT 300 TRKHOST)
