# The robot program fixture as a resource; the controller, sensor-driver and
# ssh stand-ins.
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixtures.qrc)
target_link_libraries(${test_target} PRIVATE controllersim sensordriversim sshstandin)
