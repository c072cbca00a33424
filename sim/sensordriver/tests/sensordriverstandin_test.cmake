target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
