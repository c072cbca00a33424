target_link_libraries(${test_target} PRIVATE sensorsim controllersim)
target_compile_definitions(${test_target} PRIVATE TORVADUR_PATH="$<TARGET_FILE:torvadUR>")
add_dependencies(${test_target} torvadUR)
target_include_directories(${test_target} PRIVATE ${CMAKE_SOURCE_DIR}/robot/tests)
