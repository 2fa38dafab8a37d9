# The service program; nothing is installed (scripts/run starts it from the build tree with
# the repository as its binary root).
add_executable(trkhost ${CMAKE_SOURCE_DIR}/trkhost.cpp)
target_include_directories(trkhost PRIVATE ${TRK_INCLUDE_DIRS})
target_link_libraries(trkhost PRIVATE trk_mix trk_device trk_taskfunc trk_server trk_http trk_select trk_userinfo
                      trk_uset trk_proto trk_serialization trk_include)
