# The launch-pad executor: a play frame against the pads stepped directly, and the launch-pad
# status fetch round trip against TRK_SVC_STATUS_FETCH while play runs.
trk_bench(NAME launchpad_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/Launchpad/launchpad_bench.cpp
          LIBS trk_launchpad trk_devsim)
