trk_gtest(NAME camera_stru_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_stru_test.cpp LIBS trk_device)
trk_gtest(NAME camera_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_client_test.cpp
          LIBS trk_device trk_mix trk_uset THREADED)
# End to end: the service program with the simulated camera on its device bus.
trk_gtest(NAME camera_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_e2e_test.cpp
          LIBS trk_devsim nlohmann_json::nlohmann_json THREADED TIMEOUT 120 TRKHOST)
