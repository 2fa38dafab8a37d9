trk_gtest(NAME runtime_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/runtime_test.cpp LIBS trk_platform THREADED TIMEOUT 60)
# The stop signals' thread in death-test children, over a settings store whose writer stalls.
trk_gtest(NAME stop_signals_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/stop_signals_test.cpp
          LIBS trk_platform trk_uset THREADED TIMEOUT 120)
# The coalescing slot on a held pool and on the work pool.
trk_gtest(NAME coalescing_slot_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/coalescing_slot_test.cpp LIBS trk_platform
          THREADED TIMEOUT 60)
