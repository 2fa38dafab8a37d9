# The model frame servers, dcm and fd, the offline blend checks.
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
