# The robot program fixture as a resource; the controller, sensor-driver and
# ssh stand-ins; the event-loop waits of the robot client tests.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixtures.qrc)
target_link_libraries(${test_target} PRIVATE controllersim sensordriversim sshstandin)
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
