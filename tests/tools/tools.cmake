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
  trk_gtest(NAME bytediff_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytediff_test.cpp LIBS trk_tools_common
            TOOLS mt_bytediff)
endif()
if(TARGET trk_tools_common)
  # TIMEOUT: the renders on 540 threads take half a minute under ThreadSanitizer on an idle
  # core, several on a loaded machine.
  trk_gtest(NAME render_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/render_test.cpp LIBS trk_tools_common
            TOOLS mt_render_bench THREADED TIMEOUT 600)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME blur_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/blur_test.cpp LIBS trk_tools_common
            TOOLS mt_blur_bench)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME mask_file_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/mask_file_test.cpp LIBS trk_tools_common
            TOOLS mt_file_aaf mt_file_rnn mt_file_argb mt_file_rgba mt_file_blur_rgba mt_file_mask TIMEOUT 240)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME ffd_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffd_test.cpp LIBS trk_tools_common
            TOOLS mt_net_ffd PORTS 12393 THREADED)
endif()
if(TARGET trk_tools_common)
  trk_gtest(NAME ffd_shared_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/ffd_shared_e2e_test.cpp LIBS trk_tools_common
            TOOLS mt_net_ffd mtclient PORTS 12393)
endif()
if(TARGET trk_tools_common)
  # PORTS: a server that took a mistyped option for its folder would listen on them.
  trk_gtest(NAME tool_inputs_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tool_inputs_test.cpp LIBS trk_tools_common
            TOOLS mt_file_mask mt_file_aaf mt_file_rnn mt_file_argb mt_file_rgba mt_file_blur_rgba mt_bytediff
                  mt_file_gf_blend mt_file_gf_blend_maps mt_blur_bench mtclient mt_net_rgba mt_net_gf_scaled_blend
                  mt_net_rgba_gf_pair mt_net_ffd
            PORTS 36729 36730 12393 TIMEOUT 300)
endif()
