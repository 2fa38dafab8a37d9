trk_gtest(NAME targetprop_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetprop_test.cpp LIBS trk_userinfo THREADED)
target_compile_definitions(targetprop_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
trk_gtest(NAME targetgroup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/targetgroup_test.cpp LIBS trk_userinfo THREADED)
target_compile_definitions(targetgroup_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
