# One frame of tracking control (framing, speed with its gimbal request, zoom) against a bare
# gimbal request.
trk_bench(NAME control_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/control_bench.cpp LIBS trk_taskfunc trk_device trk_uset)
