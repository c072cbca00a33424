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

# movira_add_tests(<folder> LIBS <libs...>)
# Every <folder>/*_test.cpp becomes one GoogleTest program and one ctest
# entry, named after the file. A test that needs more than the folder's
# common libraries lists them in a sibling <name>_test.cmake, which is
# included after the target is made (the target name is in ${test_target}).
# With QT_MAIN the programs get the main of testsupport/testmain.cpp, which
# creates the QCoreApplication, in place of GoogleTest's own. EXCLUDE takes a
# regular expression of source paths the folder builds in a way of its own.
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
