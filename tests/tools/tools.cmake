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
if(TARGET trk_tools_common)
  trk_gtest(NAME model_servers_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_servers_test.cpp
            LIBS trk_tools_common THREADED TIMEOUT 120)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME file_gf_blend_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/file_gf_blend_test.cpp
            LIBS trk_tools_common TOOLS mt_file_gf_blend mt_file_gf_blend_maps TIMEOUT 180)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME frame_tools_cli_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_tools_cli_test.cpp LIBS trk_tools_common
            TOOLS mt_net_rgba mt_net_rgba_portrait mt_net_aaf mt_net_rnn mt_net_gf mt_net_gf_portrait mt_net_blur_rgba
                  mt_net_blur_rgba_portrait mt_net_mask mt_net_abgr mt_net_gf_resized mt_net_gf_scaled
                  mt_net_rgba_gf_pair mt_net_dcm mt_net_fd mt_file_gf_blend mt_file_gf_blend_maps mtclient
            PORTS 36729 36730 TIMEOUT 300)
endif()
