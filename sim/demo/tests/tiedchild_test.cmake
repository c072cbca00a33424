# with-private-dev as the wrapper between a test and its program; in a cross
# build the programs of this tree run under its emulator.
add_dependencies(${test_target} with-private-dev)
target_compile_definitions(${test_target} PRIVATE
  WITH_PRIVATE_DEV_PROGRAM="$<TARGET_FILE:with-private-dev>"
  MOVIRA_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
