# The loopback helpers and waits of the robot client tests; the controller
# stand-in.
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
target_link_libraries(${test_target} PRIVATE controllersim)
