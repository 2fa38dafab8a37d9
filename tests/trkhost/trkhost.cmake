# Process-level tests of the service program: they start the built trkhost.
trk_gtest(NAME trkhost_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
          LIBS trk_include nlohmann_json::nlohmann_json TIMEOUT 600 TRKHOST)
# A setting acknowledged just before SIGTERM or SIGINT survives a restart.
trk_gtest(NAME trkhost_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_test.cpp
          LIBS trk_devsim trk_include nlohmann_json::nlohmann_json THREADED TIMEOUT 600 TRKHOST)
