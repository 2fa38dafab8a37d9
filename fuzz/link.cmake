trk_fuzz(NAME bus_reader_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/platform/bus_reader_fuzz.cpp LIBS trk_platform
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/platform/bus_corpus)
