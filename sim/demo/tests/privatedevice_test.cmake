# The sensor stand-in behind the name, and with-private-dev, run as a
# process (not under the emulator of a cross build: the test skips there).
target_link_libraries(${test_target} PRIVATE sensorsim)
add_dependencies(${test_target} with-private-dev)
target_compile_definitions(${test_target} PRIVATE
  WITH_PRIVATE_DEV_PROGRAM="$<TARGET_FILE:with-private-dev>"
  MOVIRA_TEST_EMULATOR="${CMAKE_CROSSCOMPILING_EMULATOR}")
