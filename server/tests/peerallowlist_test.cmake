# The loopback helpers and waits of the robot client tests.
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
