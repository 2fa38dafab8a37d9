trk_gtest(NAME targetprop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetprop_test.cpp LIBS trk_userinfo THREADED)
trk_gtest(NAME targetgroup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetgroup_test.cpp LIBS trk_userinfo THREADED)
