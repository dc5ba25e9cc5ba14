# One deliverable = an object library (what white-box tests link), the shipped shared library that
# exports only what the Windows original exports, and a white-box shared library for tests and for the
# runner's device report (built only when something that needs it is built).
#
# The shipped library's version script makes every other symbol local, so no symbol of a deliverable
# interposes on another library's and a driver's pool-based operator new/delete bind inside it.
# The white-box library exports everything except the global operator new/delete family, so a test
# process keeps the standard allocator while the driver code inside still uses its own.
# SHARED_STATE names an object library of global variables that several deliverables' code shares: each
# shipped library compiles its objects in, and the white-box libraries link its one `<name>_whitebox`
# library, so that one process can hold several white-box libraries with a single definition of each.
function(orvane_deliverable name)
  cmake_parse_arguments(D "" "SHARED_STATE" "SOURCES;EXPORTS;LIBS;INCLUDES" ${ARGN})
  add_library(${name}_objects OBJECT ${D_SOURCES})
  target_link_libraries(${name}_objects PUBLIC ${D_LIBS})
  target_include_directories(${name}_objects PUBLIC ${D_INCLUDES})
  # Default visibility here: the version scripts below decide what each library exports.
  set_target_properties(${name}_objects PROPERTIES CXX_VISIBILITY_PRESET default VISIBILITY_INLINES_HIDDEN OFF)

  set(map ${CMAKE_CURRENT_BINARY_DIR}/${name}.map)
  list(JOIN D_EXPORTS "; " exports)
  file(WRITE ${map} "{ global: ${exports}; local: *; };\n")
  set(state_objects "")
  if(D_SHARED_STATE)
    set(state_objects $<TARGET_OBJECTS:${D_SHARED_STATE}>)
  endif()
  add_library(${name} SHARED $<TARGET_OBJECTS:${name}_objects> ${state_objects})
  target_link_libraries(${name} PRIVATE ${D_LIBS})
  target_link_options(${name} PRIVATE -Wl,--version-script=${map} -Wl,--no-undefined)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${map} PREFIX "")

  set(wbmap ${CMAKE_CURRENT_BINARY_DIR}/${name}_whitebox.map)
  file(WRITE ${wbmap} "{ global: *; local: _Znwm; _Znam; _ZdlPv; _ZdlPvm; _ZdaPv; _ZdaPvm; _ZnwmSt11align_val_t; _ZdlPvSt11align_val_t; _ZdlPvmSt11align_val_t; };\n")
  add_library(${name}_whitebox SHARED EXCLUDE_FROM_ALL $<TARGET_OBJECTS:${name}_objects>)
  target_link_libraries(${name}_whitebox PUBLIC ${D_LIBS})
  target_include_directories(${name}_whitebox PUBLIC ${D_INCLUDES})
  target_link_options(${name}_whitebox PRIVATE -Wl,--version-script=${wbmap})
  set_target_properties(${name}_whitebox PROPERTIES LINK_DEPENDS ${wbmap})
  if(D_SHARED_STATE)
    target_link_libraries(${name}_whitebox PUBLIC ${D_SHARED_STATE}_whitebox)
  endif()
endfunction()

# Adds every immediate subfolder that has a CMakeLists.txt, so a new area joins the build by existing.
macro(orvane_add_subdirs)
  file(GLOB _orvane_children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _orvane_children)
  foreach(_child ${_orvane_children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${_child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
      add_subdirectory(${_child})
    endif()
  endforeach()
endmacro()

# A GoogleTest program registered with CTest as a few shards (GoogleTest's own sharding), each a CTest
# entry running its share of the cases in one process. A process per case would spend most of the run
# starting sanitized processes; a few shards per program still keep every core busy. Its main installs
# the verifier's stop listener, so an unexpected stop fails the running test in every program.
# LABELS tsan marks suites that the ThreadSanitizer build also runs; SERIAL, programs that run alone;
# SHARDS, how many entries (default 4). One case: <program> --gtest_filter=Suite.Case.
function(orvane_test name)
  cmake_parse_arguments(T "SERIAL" "SHARDS" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_SHARDS)
    set(T_SHARDS 4)
  endif()
  if(ORVANE_TSAN AND NOT "tsan" IN_LIST T_LABELS)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock orvane_test_main)
  if(TARGET orvane_test_pch)
    target_precompile_headers(${name} REUSE_FROM orvane_test_pch)
    get_target_property(launcher orvane_test_pch CXX_COMPILER_LAUNCHER)
    if(launcher)
      set_target_properties(${name} PROPERTIES CXX_COMPILER_LAUNCHER "${launcher}")
    endif()
  endif()
  if("tsan" IN_LIST T_LABELS)
    add_dependencies(orvane_tsan_tests ${name})
  endif()
  set(props TIMEOUT 900)
  # SERIAL: the program streams on real time, so CTest runs it with nothing else beside it.
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  math(EXPR last "${T_SHARDS} - 1")
  foreach(shard RANGE ${last})
    set(entry ${name}.${shard})
    add_test(NAME ${entry} COMMAND ${name})
    set_tests_properties(${entry} PROPERTIES ${props}
      ENVIRONMENT "GTEST_TOTAL_SHARDS=${T_SHARDS};GTEST_SHARD_INDEX=${shard}")
  endforeach()
endfunction()
