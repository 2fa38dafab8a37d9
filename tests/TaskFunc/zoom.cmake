trk_gtest(NAME zoom_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/zoom_test.cpp LIBS trk_taskfunc trk_device trk_devsim THREADED)
