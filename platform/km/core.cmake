# The kernel's core: pool, IRQL, spin locks, lists, lookaside lists, dispatcher objects and waits, DPCs,
# timers, system threads, object manager, clock, version, Rtl helpers, verifier.
target_sources(orvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/clock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dma_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dpc.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dpc_signal_hold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/work_item_signal_hold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/irql.cpp
  ${CMAKE_CURRENT_LIST_DIR}/list_entry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/lookaside.cpp
  ${CMAKE_CURRENT_LIST_DIR}/module_owner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/object_manager.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pool.cpp
  ${CMAKE_CURRENT_LIST_DIR}/processor_features.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtl_format.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtl_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/slist.cpp
  ${CMAKE_CURRENT_LIST_DIR}/spin_lock.cpp
  ${CMAKE_CURRENT_LIST_DIR}/symbolize.cpp
  ${CMAKE_CURRENT_LIST_DIR}/system_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/thread_record.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/verifier.cpp
  ${CMAKE_CURRENT_LIST_DIR}/xstate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/version.cpp
)
