trk_gtest(NAME factories_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/factories_test.cpp LIBS trk_include)
if(TARGET factories_test)
  target_compile_definitions(factories_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
