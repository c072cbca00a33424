# The with-private-dev program of this build tree, and the emulator of a cross
# build (the test skips there).
target_compile_definitions(${test_target} PRIVATE
  WITH_PRIVATE_DEV_PROGRAM="$<TARGET_FILE:with-private-dev>"
  MOVIRA_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
add_dependencies(${test_target} with-private-dev)
