trk_gtest(NAME gimbal_util_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_util_test.cpp LIBS trk_device)
trk_gtest(NAME gimbal_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_client_test.cpp LIBS trk_device THREADED)
trk_gtest(NAME gimbal_preset_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_preset_test.cpp LIBS trk_device THREADED)
# End to end: the service program with the simulated gimbal on its device bus, and without one.
trk_gtest(NAME gimbal_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gimbal_e2e_test.cpp
          LIBS trk_devsim nlohmann_json::nlohmann_json THREADED TIMEOUT 120 TRKHOST)
