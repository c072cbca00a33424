# The reference inverse kinematics solver is linked into this benchmark only.
find_package(orocos_kdl REQUIRED)
target_include_directories(${name} PRIVATE ${orocos_kdl_INCLUDE_DIRS})
target_link_libraries(${name} PRIVATE ${orocos_kdl_LIBRARIES})
