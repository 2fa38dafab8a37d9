# Process-level tests of the service program: they start the built trkhost.
trk_gtest(NAME trkhost_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
          LIBS trk_include nlohmann_json::nlohmann_json TIMEOUT 600 TRKHOST)
