# The server against the controller and ssh stand-ins; the event-loop waits
# of the robot client tests.
target_link_libraries(${name} PRIVATE server controllersim sshstandin)
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
