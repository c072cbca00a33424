# The robot program fixture as a resource; the controller, sensor-driver and
# ssh stand-ins; the event-loop waits of the robot client tests; the
# moviraserver program, run as a process (under the emulator in a cross
# build).
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixtures.qrc)
target_link_libraries(${test_target} PRIVATE controllersim sensordriversim sshstandin)
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
add_dependencies(${test_target} moviraserver)
target_compile_definitions(${test_target} PRIVATE
  MOVIRASERVER_PROGRAM="$<TARGET_FILE:moviraserver>"
  MOVIRA_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")

# The program itself binds its fixed ports on every address: in a network
# namespace of its own.
add_test(NAME moviraserverprogram_process_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_netns.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:${test_target}> --gtest_filter=QuitSignals/Process.*)
set_tests_properties(moviraserverprogram_process_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
movira_sanitizer_environment(moviraserverprogram_process_test)
