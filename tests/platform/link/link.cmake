trk_gtest(NAME link_names_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/link_names_test.cpp LIBS trk_platform)
trk_gtest(NAME device_bus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/device_bus_test.cpp LIBS trk_devsim THREADED TIMEOUT 60)
trk_gtest(NAME bus_stop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bus_stop_test.cpp LIBS trk_platform THREADED TIMEOUT 120)
