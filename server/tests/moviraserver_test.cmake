# The robot program fixture as a resource; the controller and sensor-driver
# stand-ins; the ssh stand-in (the calibration and safety files of a robot
# at another address are read over ssh).
target_sources(${test_target} PRIVATE ${CMAKE_CURRENT_LIST_DIR}/fixtures/fixtures.qrc)
target_link_libraries(${test_target} PRIVATE controllersim sensordriversim sshstandin)
