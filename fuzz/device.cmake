trk_fuzz(NAME camera_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Device/camera_fuzz.cpp LIBS trk_device trk_mix trk_uset
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/Device/corpus)
trk_fuzz(NAME handlers_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Device/handlers_fuzz.cpp LIBS trk_device trk_mix trk_uset
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/Device/handlers_corpus)
