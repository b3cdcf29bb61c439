# The executables that ship. Release builds ship them stripped and keep their
# symbols and debug sections beside them (<name>.exe.debug, named by the
# executable's debug link) for crash analysis; the suite checks each one.

function(halvern_ship_executable target)
  set_property(GLOBAL APPEND PROPERTY HALVERN_SHIPPED_EXECUTABLES ${target})
  if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(exe $<TARGET_FILE:${target}>)
    add_custom_command(TARGET ${target} POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${exe} ${exe}.debug
      COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${exe}.debug ${exe}
      VERBATIM)
  endif()
endfunction()

# One test per shipped executable: only DLLs that Windows ships, and no debug
# sections in a release build.
function(halvern_add_shipped_executable_tests)
  get_property(targets GLOBAL PROPERTY HALVERN_SHIPPED_EXECUTABLES)
  set(expect_stripped ON)
  if(CMAKE_BUILD_TYPE STREQUAL "Debug")
    set(expect_stripped OFF)
  endif()
  foreach(target IN LISTS targets)
    add_test(NAME shipped_${target}
      COMMAND ${CMAKE_COMMAND} -DOBJDUMP=${CMAKE_OBJDUMP} -DEXECUTABLE=$<TARGET_FILE:${target}>
        -DEXPECT_STRIPPED=${expect_stripped} -P ${PROJECT_SOURCE_DIR}/cmake/CheckShippedExecutable.cmake)
  endforeach()
endfunction()
