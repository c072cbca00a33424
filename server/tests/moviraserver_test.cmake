# The robot program fixture as a resource; the controller and sensor-driver
# stand-ins; the ssh stand-in (the calibration and safety files of a robot
# at another address are read over ssh).
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixtures.qrc)
target_link_libraries(${test_target} PRIVATE controllersim sensordriversim sshstandin)
# The event-loop waits of the robot client tests.
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)

# The robot on this computer (127.0.0.1) with the server's default listen
# address and ports: in a network namespace of its own, so that the fixed
# ports cannot meet another test's.
add_test(NAME moviraserver_localrobot_test
  COMMAND ${CMAKE_CURRENT_LIST_DIR}/run_in_netns.sh ${CMAKE_CROSSCOMPILING_EMULATOR}
          $<TARGET_FILE:${test_target}> --gtest_filter=LocalRobot.*)
# A whole system, as moviraserver_test's: the lock (server/CMakeLists.txt).
set_tests_properties(moviraserver_localrobot_test PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77)
movira_whole_system_tests(moviraserver_localrobot_test)
