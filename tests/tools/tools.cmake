if(TARGET trk_tools_common)
  trk_gtest(NAME frame_session_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_session_test.cpp
            LIBS trk_tools_common THREADED)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME blend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blend_test.cpp LIBS trk_tools_common)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME gf_scaled_blend_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/gf_scaled_blend_e2e_test.cpp
            LIBS trk_tools_common TOOLS mt_net_gf_scaled_blend mtclient PORTS 36729 TIMEOUT 180)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME blend_parts_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blend_parts_test.cpp LIBS trk_tools_common)
endif()
