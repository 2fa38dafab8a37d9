if(TARGET trk_tools_common)
  trk_fuzz(NAME frame_cutter_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/frame_cutter_fuzz.cpp LIBS trk_tools_common
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/tools/frame_corpus)
endif()
if(TARGET trk_tools_common)
  trk_fuzz(NAME ffd_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/ffd_request_fuzz.cpp LIBS trk_tools_common
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/tools/ffd_corpus)
endif()
if(TARGET trk_tools_common AND TARGET vismat)
  trk_fuzz(NAME tool_args_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/tools/tool_args_fuzz.cpp LIBS trk_tools_common vismat
           CORPUS ${CMAKE_CURRENT_LIST_DIR}/tools/args_corpus)
endif()
