# inkwise_discover_tests(<target> [PREFIX prefix] [LOCKS lock...] [LABELS label...]
#                        [TIMEOUT seconds] [ENVIRONMENT VAR=value...])
#
# gtest_discover_tests with properties that are lists. gtest_discover_tests itself splits a list
# value ("a;b") into separate arguments, so only its first element would survive; here the
# properties are set by a script that ctest runs after the discovered tests are added.
#
# Locks in use: "tmp_hid" (fixed files below /tmp/HidData and /tmp/HidGlobal.init),
# "uevent" (runs a device manager against the emulator, or broadcasts the pad's kernel events:
# a broadcast reaches every manager on the machine), "port12351" (the service on its fixed port, and
# its single-instance check: one service per user and PID namespace).
function(inkwise_discover_tests target)
  cmake_parse_arguments(ARG "" "TIMEOUT;PREFIX" "LOCKS;LABELS;ENVIRONMENT" ${ARGN})
  set(list_var ${target}_TESTS)
  # TEST_PREFIX only when given: CMake 3.31 warns of an empty one (policy CMP0174).
  set(prefix_args "")
  if(ARG_PREFIX)
    set(prefix_args TEST_PREFIX "${ARG_PREFIX}")
  endif()
  gtest_discover_tests(${target} TEST_LIST ${list_var} ${prefix_args} DISCOVERY_TIMEOUT 120)
  set(props "")
  if(ARG_LOCKS)
    string(APPEND props " RESOURCE_LOCK [==[${ARG_LOCKS}]==]")
  endif()
  if(ARG_LABELS)
    string(APPEND props " LABELS [==[${ARG_LABELS}]==]")
  endif()
  if(ARG_TIMEOUT)
    string(APPEND props " TIMEOUT ${ARG_TIMEOUT}")
  endif()
  if(ARG_ENVIRONMENT)
    string(APPEND props " ENVIRONMENT [==[${ARG_ENVIRONMENT}]==]")
  endif()
  if(props STREQUAL "")
    return()
  endif()
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_properties.cmake)
  file(GENERATE OUTPUT ${script} CONTENT
"foreach(test IN LISTS ${list_var})
  set_tests_properties(\"\${test}\" PROPERTIES${props})
endforeach()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# Tests that need port 12351, the fixed paths below /tmp or the pad's kernel events run through
# tests/support/isolated.sh: as root, in network, PID and mount namespaces of their own with a
# private /tmp, so that nothing else on the machine (a user's service on the port, another test)
# disturbs them; they then need no lock. INKWISE_ISOLATED_LOCKS is what such a test locks: nothing
# where namespaces can be had, the shared resources otherwise.
set(INKWISE_ISOLATED ${CMAKE_SOURCE_DIR}/tests/support/isolated.sh)
execute_process(COMMAND unshare --mount --net --pid --fork --mount-proc true
                RESULT_VARIABLE inkwise_no_namespaces OUTPUT_QUIET ERROR_QUIET)
if(inkwise_no_namespaces)
  set(INKWISE_ISOLATED_LOCKS "tmp_hid;port12351;uevent")
else()
  set(INKWISE_ISOLATED_LOCKS "")
endif()

# Every test of this test program (gtest_discover_tests, add_test) runs through isolated.sh.
function(inkwise_isolate target)
  set_property(TARGET ${target} PROPERTY CROSSCOMPILING_EMULATOR ${INKWISE_ISOLATED})
endfunction()
