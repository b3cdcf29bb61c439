# Tests run under Wine in a prefix of the build tree, created once on first use.
set(HALVERN_WINE_PREFIX ${CMAKE_BINARY_DIR}/wineprefix)
configure_file(${PROJECT_SOURCE_DIR}/scripts/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh
  FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE
  @ONLY)
set(HALVERN_WINE_RUN ${CMAKE_BINARY_DIR}/wine-run.sh)
# A small volume of its own (a tmpfs mounted for the run by the CTest fixture
# "test_volume", root only), which Windows code reaches through drive Z:.
set(HALVERN_TEST_VOLUME ${CMAKE_BINARY_DIR}/test-volume)

# halvern_add_test(<name> SOURCES <files>... LIBS <targets>... [PER_USER] [TEST_VOLUME] [TIMEOUT s])
# One test executable, run as one CTest test. PER_USER marks tests that touch
# per-user folders (the updates root, the temporary folder's log): they never
# run at the same time as each other. TEST_VOLUME runs the test with the small
# volume mounted and its folder in HALVERN_TEST_VOLUME.
function(halvern_add_test name)
  cmake_parse_arguments(ARG "PER_USER;TEST_VOLUME" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE ${HALVERN_WARNINGS})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} halvern_test_support GTest::gtest_main GTest::gmock)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  # The wrapper stops the program 30 s before CTest would kill the wrapper, so
  # that a hung test still shows its output; the whole of it stays in
  # test-logs/<name>.log.
  math(EXPR wrapper_limit "${ARG_TIMEOUT} - 30")
  if(wrapper_limit LESS 1)
    message(FATAL_ERROR "halvern_add_test(${name}): TIMEOUT must be more than 30 s")
  endif()
  add_test(NAME ${name} COMMAND ${HALVERN_WINE_RUN} --log ${CMAKE_BINARY_DIR}/test-logs/${name}.log
    --time-limit ${wrapper_limit} $<TARGET_FILE:${name}> --gtest_color=no)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_PER_USER)
    set_tests_properties(${name} PROPERTIES RESOURCE_LOCK per_user_folders)
  endif()
  if(ARG_TEST_VOLUME)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED test_volume
      ENVIRONMENT "HALVERN_TEST_VOLUME=Z:${HALVERN_TEST_VOLUME}")
  endif()
endfunction()

# A Windows helper program that tests start as a child process.
function(halvern_add_test_helper name)
  add_executable(${name} ${ARGN})
  target_compile_options(${name} PRIVATE ${HALVERN_WARNINGS})
  target_link_options(${name} PRIVATE -municode)
  target_link_libraries(${name} PRIVATE halvern_platform)
endfunction()
