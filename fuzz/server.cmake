trk_fuzz(NAME aiprivate_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Server/frame_fuzz.cpp LIBS trk_server
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/Server/corpus)
