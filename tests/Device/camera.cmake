trk_gtest(NAME camera_stru_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_stru_test.cpp LIBS trk_device)
trk_gtest(NAME camera_client_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/camera_client_test.cpp
          LIBS trk_device trk_mix trk_uset THREADED)
