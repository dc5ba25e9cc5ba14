# I/O manager, registry and PnP manager of the kernel stand-in.
target_sources(orvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/registry_tree.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry_roots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/reg_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/rtl_registry.cpp
  ${CMAKE_CURRENT_LIST_DIR}/irp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/io_request.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cancel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cancel_hold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/driver_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/file_object.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_interface.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mdl.cpp
  ${CMAKE_CURRENT_LIST_DIR}/work_item.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pnp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unload_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_property.cpp
  ${CMAKE_CURRENT_LIST_DIR}/power.cpp
)
