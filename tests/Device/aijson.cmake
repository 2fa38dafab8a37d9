trk_gtest(NAME aijson_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/aijson_test.cpp LIBS trk_device trk_mix)
if(TARGET aijson_test)
  target_compile_definitions(aijson_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
