trk_gtest(NAME database_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/database_test.cpp LIBS trk_include)
if(TARGET database_test)
  target_compile_definitions(database_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
