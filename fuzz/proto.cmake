trk_fuzz(NAME proto_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/Proto/proto_fuzz.cpp LIBS trk_serialization
         CORPUS ${CMAKE_CURRENT_LIST_DIR}/Proto/corpus)
