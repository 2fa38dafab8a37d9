trk_fuzz(NAME lpad_record_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Launchpad/lpad_record_fuzz.cpp
         LIBS trk_launchpad trk_device trk_mix trk_uset CORPUS ${CMAKE_CURRENT_LIST_DIR}/Launchpad/corpus)
