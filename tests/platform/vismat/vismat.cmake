trk_gtest(NAME vismat_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/vismat_test.cpp LIBS vismat trk_platform)
