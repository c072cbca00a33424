# movira_sanitizer_environment(<test>...): the sanitizer options the tests
# run with in a MOVIRA_SANITIZE tree (other trees ignore them): leaks
# reported, a report ends the program. The caller's own ASAN_OPTIONS and
# UBSAN_OPTIONS come after these and win for what they name: scripts/test
# adds the costlier checks for its sanitizer tree that way.
function(movira_sanitizer_environment)
  if(CMAKE_VERSION VERSION_LESS 3.22)
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT
      "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1" "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
  else()
    set_property(TEST ${ARGN} APPEND PROPERTY ENVIRONMENT_MODIFICATION
      "ASAN_OPTIONS=string_prepend:detect_leaks=1:abort_on_error=1:"
      "UBSAN_OPTIONS=string_prepend:print_stacktrace=1:halt_on_error=1:")
  endif()
endfunction()

# movira_whole_system_tests(<test>...): the tests that run a whole system
# (the controller and sensor stand-ins beside the server or driver object in
# the test's process, or beside the real programs, with the 8 ms exchange
# and the programs' 200 ms watchdogs between them) hold the lock
# movira_whole_system: two or more at once, under the sanitizers, can starve
# each other's stand-ins past those watchdogs, which a real controller never
# is. The other tests still run beside one.
#
# Held one at a time, they are the longest chain of the run: with two cores,
# a chain that ctest starts last runs on alone after the rest. Their COST
# puts them ahead of every other test (ctest starts tests in descending cost;
# a test without one costs 0 on a clean clone, and a cost set here wins over
# the times ctest keeps from earlier runs), so that the chain starts at once
# and the other tests fill the cores beside it.
function(movira_whole_system_tests)
  set_tests_properties(${ARGN} PROPERTIES RESOURCE_LOCK movira_whole_system COST 10000)
endfunction()

# Each ctest entry writes its GoogleTest results to a folder of its own:
# when MOVIRA_TEST_RESULTS names a results root (scripts/test gives
# build/<tree>.results), every entry runs with
# GTEST_OUTPUT=xml:<root>/gtest/<entry>/. Two entries of one program (a
# second add_test of the same target, with a --gtest_filter, in a namespace
# of its own or with another environment) may run at once: in one shared
# folder the later file would replace the earlier, and that entry's skips
# would be lost.
#
# Nothing is done per entry: movira_test_results_here(), which
# movira_add_tests calls, gives every entry of the calling folder its folder
# when that folder's CMakeLists.txt ends, whoever added the entry (the glob,
# a sibling <name>_test.cmake, a plain add_test further down) and under
# whatever name. A folder that adds tests without movira_add_tests calls
# movira_test_results_here() itself; the configure step stops where one does
# not.
set(MOVIRA_TEST_RESULTS "" CACHE PATH
  "Root of the test results: each ctest entry's GoogleTest files go to <root>/gtest/<entry>/")
function(movira_test_results_here)
  if(CMAKE_VERSION VERSION_LESS 3.19)
    return() # no deferred calls: the entries keep the GTEST_OUTPUT they are given
  endif()
  get_property(deferred DIRECTORY PROPERTY MOVIRA_TEST_RESULTS_DEFERRED)
  if(NOT deferred)
    set_property(DIRECTORY PROPERTY MOVIRA_TEST_RESULTS_DEFERRED TRUE)
    cmake_language(DEFER CALL _movira_test_results_folders)
  endif()
endfunction()
function(_movira_test_results_folders)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(MOVIRA_TEST_RESULTS)
    foreach(test ${tests})
      set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT
        "GTEST_OUTPUT=xml:${MOVIRA_TEST_RESULTS}/gtest/${test}/")
    endforeach()
  endif()
  # The top folder ends last: every folder with tests has given them theirs.
  if(CMAKE_CURRENT_SOURCE_DIR STREQUAL CMAKE_SOURCE_DIR)
    set(folders ${CMAKE_SOURCE_DIR})
    while(folders)
      list(POP_FRONT folders folder)
      get_property(tests DIRECTORY ${folder} PROPERTY TESTS)
      get_property(deferred DIRECTORY ${folder} PROPERTY MOVIRA_TEST_RESULTS_DEFERRED)
      if(tests AND NOT deferred)
        message(FATAL_ERROR "${folder} adds tests (${tests}) without movira_add_tests: "
          "call movira_test_results_here() there, so that each has a results folder of its own")
      endif()
      get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
      list(APPEND folders ${subfolders})
    endwhile()
  endif()
endfunction()
movira_test_results_here() # the top folder

# movira_add_tests(<folder> LIBS <libs...>)
# Every <folder>/*_test.cpp becomes one GoogleTest program and one ctest
# entry, named after the file. A test that needs more than the folder's
# common libraries lists them in a sibling <name>_test.cmake, which is
# included after the target is made (the target name is in ${test_target}).
# With QT_MAIN the programs get the main of testsupport/testmain.cpp, which
# creates the QCoreApplication, in place of GoogleTest's own. EXCLUDE takes a
# regular expression of source paths the folder builds in a way of its own.
# A second entry of a program (an add_test in its <name>_test.cmake that runs
# some of its cases in a namespace of their own, or with another
# environment) needs only a name of its own: its GoogleTest results go to a
# folder of that name (movira_test_results_here, above), apart from the
# first entry's.
function(movira_add_tests dir)
  cmake_parse_arguments(ARG "QT_MAIN" "EXCLUDE" "LIBS" ${ARGN})
  set(test_main GTest::gtest_main)
  if(ARG_QT_MAIN)
    if(NOT TARGET movira_qt_test_main)
      add_library(movira_qt_test_main STATIC ${CMAKE_SOURCE_DIR}/testsupport/testmain.cpp)
      target_link_libraries(movira_qt_test_main PUBLIC GTest::gtest Qt5::Core)
    endif()
    set(test_main movira_qt_test_main)
  endif()
  movira_test_results_here()
  file(GLOB test_sources CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  if(ARG_EXCLUDE)
    list(FILTER test_sources EXCLUDE REGEX "${ARG_EXCLUDE}")
  endif()
  foreach(src ${test_sources})
    get_filename_component(test_target ${src} NAME_WE)
    add_executable(${test_target} ${src})
    target_link_libraries(${test_target} PRIVATE ${ARG_LIBS} GTest::gtest ${test_main} Threads::Threads)
    # testsupport/ (log capture, allocation counter, waits) serves the tests
    # of every folder; foundations/tests stays on the path for what was there.
    target_include_directories(${test_target} PRIVATE ${dir} ${CMAKE_SOURCE_DIR}/testsupport
      ${CMAKE_SOURCE_DIR}/foundations/tests)
    get_filename_component(extra ${src} DIRECTORY)
    if(EXISTS ${extra}/${test_target}.cmake)
      include(${extra}/${test_target}.cmake)
    endif()
    add_test(NAME ${test_target} COMMAND ${test_target})
    set_tests_properties(${test_target} PROPERTIES TIMEOUT 300 ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
    movira_sanitizer_environment(${test_target})
  endforeach()
endfunction()

# movira_library(<target> [DEPS ...]): a static library of every .cpp in the
# calling folder (tests, programs and resources are added by the folder).
function(movira_library target)
  cmake_parse_arguments(ARG "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB hdrs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  foreach(ex ${ARG_EXCLUDE})
    list(REMOVE_ITEM srcs ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(srcs)
    add_library(${target} STATIC ${srcs} ${hdrs})
    # With Ninja, moc does not run again for a header that a later glob adds
    # (its step depends only on the headers it saw before). When the list of
    # files changes, drop the step's stamp so that it runs.
    set(listing ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
    set(content "${srcs};${hdrs}")
    set(previous "")
    if(EXISTS ${listing})
      file(READ ${listing} previous)
    endif()
    if(NOT previous STREQUAL content)
      file(WRITE ${listing} "${content}")
      file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
    endif()
    target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()
