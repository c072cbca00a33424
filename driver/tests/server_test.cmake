target_link_libraries(${test_target} PRIVATE sensorsim controllersim)
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
