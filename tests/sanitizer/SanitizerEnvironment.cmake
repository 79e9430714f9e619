# The environment of every test in a sanitizer build (VP_SANITIZE), set through ctest so that a
# plain `ctest` in the build folder runs the tests as the test command does:
#   VP_SANITIZER_TEST_ENVIRONMENT         the sanitizer's options and suppression files
#   VP_SANITIZER_INTERPRETER_ENVIRONMENT  the same, with the sanitizer runtime preloaded: the Python
#                                         interpreters are not built with it, but load modules that are
# Both are lists of NAME=VALUE, empty in a normal build. The options report every finding as a
# failure (a non-zero exit code) and print the stack that led there.
set(VP_SANITIZER_TEST_ENVIRONMENT "")
set(VP_SANITIZER_INTERPRETER_ENVIRONMENT "")
# Discovered tests (a regular expression on their names) that must not run beside each other.
set(VP_SANITIZER_ONE_AT_A_TIME "")
set(_suppressions ${CMAKE_CURRENT_LIST_DIR})
if(VP_SANITIZE STREQUAL "address")
  set(_runtime libasan.so)
  list(APPEND VP_SANITIZER_TEST_ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1"
    "LSAN_OPTIONS=suppressions=${_suppressions}/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  # Python 3's own small-object allocator would hide from LeakSanitizer what only its objects hold.
  set(_interpreter_extra "PYTHONMALLOC=malloc")
elseif(VP_SANITIZE STREQUAL "thread")
  set(_runtime libtsan.so)
  list(APPEND VP_SANITIZER_TEST_ENVIRONMENT
    "TSAN_OPTIONS=suppressions=${_suppressions}/tsan.supp:print_suppressions=0:second_deadlock_stack=1:halt_on_error=0:exitcode=66")
  set(_interpreter_extra "")
  # The decoder's real-world file tests keep every decoded picture of a large file, 3 GB for the
  # largest, which the thread sanitizer's shadow memory makes about 15 GB: two at once exhaust it.
  set(VP_SANITIZER_ONE_AT_A_TIME "VpxDecoderPeerMedia")
elseif(NOT VP_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VP_SANITIZE must be empty, address or thread, not ${VP_SANITIZE}")
endif()

if(VP_SANITIZE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${_runtime}
                  OUTPUT_VARIABLE _runtime_path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_runtime_path}" OR NOT EXISTS "${_runtime_path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not know where ${_runtime} is (it said: ${_runtime_path})")
  endif()
  set(VP_SANITIZER_INTERPRETER_ENVIRONMENT ${VP_SANITIZER_TEST_ENVIRONMENT} "LD_PRELOAD=${_runtime_path}" ${_interpreter_extra})
endif()

# Gives the tests that gtest_discover_tests finds for `target` the sanitizer environment. Its
# PROPERTIES option passes a list as separate values, so ctest sets it instead, after it has
# read the discovered tests (their names are in <target>_TESTS).
function(vp_set_discovered_tests_environment target)
  if(NOT VP_SANITIZER_TEST_ENVIRONMENT)
    return()
  endif()
  set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_environment.cmake)
  file(WRITE ${file}
    "if(${target}_TESTS)\n"
    "  set_tests_properties(\${${target}_TESTS} PROPERTIES ENVIRONMENT [==[${VP_SANITIZER_TEST_ENVIRONMENT}]==])\n"
    "endif()\n")
  if(VP_SANITIZER_ONE_AT_A_TIME)
    file(APPEND ${file}
      "foreach(test IN LISTS ${target}_TESTS)\n"
      "  if(test MATCHES [==[${VP_SANITIZER_ONE_AT_A_TIME}]==])\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES RESOURCE_LOCK one-at-a-time)\n"
      "  endif()\n"
      "endforeach()\n")
  endif()
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${file})
endfunction()
