# Hub command round trips over the device bus (TRK_SVC_STATUS_FETCH, 1 and 4 devices).
trk_bench(NAME hub_svc_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/hub_svc_bench.cpp LIBS trk_device trk_taskfunc trk_devsim)
