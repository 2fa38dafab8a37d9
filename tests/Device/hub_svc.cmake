# The hub's settings and status commands, its notices and the car link.
trk_gtest(NAME hub_svc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_svc_test.cpp LIBS trk_device trk_taskfunc)
