# Process-level tests of the service program: they start the built trkhost.
if(TARGET trkhost)
  trk_gtest(NAME trkhost_startup_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/startup_test.cpp
            LIBS trk_include nlohmann_json::nlohmann_json TIMEOUT 600)
  if(TARGET trkhost_startup_test)
    add_dependencies(trkhost_startup_test trkhost)
    target_compile_definitions(trkhost_startup_test PRIVATE TRK_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
                               TRKHOST_PATH="$<TARGET_FILE:trkhost>")
  endif()
endif()
