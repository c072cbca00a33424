# The robot program fixture as a resource; the controller, sensor-driver and
# ssh stand-ins.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixtures.qrc)
target_link_libraries(${test_target} PRIVATE controllersim sensordriversim sshstandin)
# The moviraserver program, run as a process (under the emulator in a cross
# build), binds its fixed ports on every address: in a network namespace of
# its own.
add_dependencies(${test_target} moviraserver)
target_compile_definitions(${test_target} PRIVATE
  MOVIRASERVER_PROGRAM="$<TARGET_FILE:moviraserver>"
  MOVIRA_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
add_test(NAME quitbeforeupload_process_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_netns.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:${test_target}> --gtest_filter=QuitBeforeUploadProcess.*)
set_tests_properties(quitbeforeupload_process_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
movira_sanitizer_environment(quitbeforeupload_process_test)

# The quit and the dashboard's reply in one event-loop pass again, in Qt's
# own event dispatcher (the one without GLib): each dispatcher takes what is
# ready in one pass in an order of its own. The moviraserver program as well
# (it inherits the environment).
add_test(NAME quitbeforeupload_noglib_test
  COMMAND ${test_target} --gtest_filter=QuitBeforeUpload.*)
set_tests_properties(quitbeforeupload_noglib_test PROPERTIES TIMEOUT 300
  ENVIRONMENT "QT_QPA_PLATFORM=offscreen;QT_NO_GLIB=1")
movira_sanitizer_environment(quitbeforeupload_noglib_test)
add_test(NAME quitbeforeupload_process_noglib_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_netns.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:${test_target}> --gtest_filter=QuitBeforeUploadProcess.*)
set_tests_properties(quitbeforeupload_process_noglib_test PROPERTIES TIMEOUT 300
  SKIP_RETURN_CODE 77 ENVIRONMENT "QT_NO_GLIB=1")
movira_sanitizer_environment(quitbeforeupload_process_noglib_test)
