trk_gtest(NAME selectstatus_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/selectstatus_test.cpp LIBS trk_select THREADED)
target_compile_definitions(selectstatus_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
