trk_fuzz(NAME detection_line_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/detection_line_fuzz.cpp LIBS trk_platform
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/platform/corpus)
trk_fuzz(NAME config_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/config_fuzz.cpp LIBS trk_platform trk_uset
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/platform/config_corpus)
trk_fuzz(NAME mtclient_reply_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/mtclient_reply_fuzz.cpp LIBS trk_platform
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/platform/reply_corpus)
