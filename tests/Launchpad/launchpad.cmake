trk_gtest(NAME lpad_base_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/lpad_base_test.cpp LIBS trk_launchpad)
