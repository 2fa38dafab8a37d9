# The hub's camera commands, the mirror change and check and the mirror and flip agreement,
# over the device bus with the simulated camera.
trk_gtest(NAME hub_camera_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_camera_test.cpp LIBS trk_mix trk_devsim THREADED)
