trk_gtest(NAME stores_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stores_test.cpp LIBS trk_include)
if(TARGET stores_test)
  target_compile_definitions(stores_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
