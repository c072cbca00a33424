# libmodbus: an independent Modbus RTU slave for the link.
find_library(MOVIRA_MODBUS_LIBRARY modbus REQUIRED)
find_path(MOVIRA_MODBUS_INCLUDE modbus.h PATH_SUFFIXES modbus REQUIRED)
target_link_libraries(${test_target} PRIVATE ${MOVIRA_MODBUS_LIBRARY})
target_include_directories(${test_target} PRIVATE ${MOVIRA_MODBUS_INCLUDE})
