trk_gtest(NAME selectstatus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectstatus_test.cpp LIBS trk_select THREADED)
trk_gtest(NAME selectapp_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectapp_test.cpp LIBS trk_select trk_platform THREADED)
# Selection end to end: the built trkhost, devsim as the detector and as device 5.
trk_gtest(NAME select_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/select_e2e_test.cpp
          LIBS trk_platform trk_include nlohmann_json::nlohmann_json THREADED TIMEOUT 300 TRKHOST TOOLS devsim)
