# The simulated arm of the force node's closed-loop tests drives the node.
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/forcecontrol/tests)
