# The independent kinematics library is needed by this test only.
find_package(orocos_kdl REQUIRED)
target_include_directories(${test_target} PRIVATE ${orocos_kdl_INCLUDE_DIRS})
target_link_libraries(${test_target} PRIVATE ${orocos_kdl_LIBRARIES})
