# The hub's settings and status commands, its notices and the car link.
trk_gtest(NAME hub_svc_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_svc_test.cpp LIBS trk_mix THREADED)
trk_gtest(NAME hub_notices_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_notices_test.cpp
          LIBS trk_mix trk_devsim THREADED)
# The running service, end to end over the device bus (needs the built trkhost), a lossy bus too.
trk_gtest(NAME hub_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_e2e_test.cpp
          LIBS trk_devsim trk_include nlohmann_json::nlohmann_json THREADED TIMEOUT 300 TRKHOST)
# No two handler registrations of the hub and the device clients share a set and id.
trk_gtest(NAME registration_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/registration_test.cpp LIBS trk_mix THREADED)
# The hub's target-selection commands.
trk_gtest(NAME hub_select_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_select_test.cpp LIBS trk_mix THREADED)
# The hub's gimbal commands and the gimbal aging test (on a fast clock, with a simulated gimbal).
trk_gtest(NAME hub_gimbal_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_gimbal_test.cpp LIBS trk_mix trk_devsim THREADED)
# The hub's gimbal preset commands over the device bus, with the simulated gimbal.
trk_gtest(NAME hub_preset_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_preset_test.cpp LIBS trk_mix trk_devsim THREADED)
# The service program with both simulators: a device triggers a stored preset (needs the built trkhost).
trk_gtest(NAME hub_preset_e2e_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_preset_e2e_test.cpp
          LIBS trk_devsim trk_include THREADED TIMEOUT 120 TRKHOST)
# The hub's launch-pad commands (the launch pad wired above it).
trk_gtest(NAME hub_lpad_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_lpad_test.cpp LIBS trk_mix THREADED)
# The README's hub command reference against the registration table.
trk_gtest(NAME hub_readme_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_readme_test.cpp LIBS trk_device)
