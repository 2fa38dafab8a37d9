# The service program. It links the service's libraries that exist in this tree; nothing
# is installed (scripts/run starts it from the build tree with the repository as its
# binary root).
add_executable(trkhost ${CMAKE_SOURCE_DIR}/trkhost.cpp)
target_include_directories(trkhost PRIVATE ${TRK_INCLUDE_DIRS})
target_link_libraries(trkhost PRIVATE trk_taskfunc trk_uset trk_include)
foreach(lib trk_device trk_mix trk_server trk_http trk_select trk_userinfo trk_proto trk_serialization)
  if(TARGET ${lib})
    target_link_libraries(trkhost PRIVATE ${lib})
  endif()
endforeach()
