if(TARGET trk_tools_common)
  trk_gtest(NAME frame_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_session_test.cpp
            LIBS trk_tools_common THREADED)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME blend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blend_test.cpp LIBS trk_tools_common)
endif()
