# Fails when a shipped executable imports a DLL that Windows itself lacks, or,
# with EXPECT_STRIPPED, still carries debug sections. An import the product
# comes to need is added to the one list below.
#   cmake -DOBJDUMP=<objdump> -DEXECUTABLE=<exe> [-DEXPECT_STRIPPED=ON] -P CheckShippedExecutable.cmake
cmake_minimum_required(VERSION 3.25)

# The DLLs of Windows that the product imports, in lower case.
set(WINDOWS_DLLS
  kernel32.dll user32.dll gdi32.dll gdiplus.dll shell32.dll ole32.dll
  bcrypt.dll winhttp.dll version.dll msvcrt.dll)

if(NOT OBJDUMP OR NOT EXECUTABLE)
  message(FATAL_ERROR "usage: cmake -DOBJDUMP=<objdump> -DEXECUTABLE=<exe> [-DEXPECT_STRIPPED=ON] -P ${CMAKE_CURRENT_LIST_FILE}")
endif()
get_filename_component(name ${EXECUTABLE} NAME)

# Runs objdump with one option on the executable; any failure ends the check.
function(read_objdump option output)
  execute_process(COMMAND ${OBJDUMP} ${option} ${EXECUTABLE}
    RESULT_VARIABLE result OUTPUT_VARIABLE text ERROR_VARIABLE error)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${name}: ${OBJDUMP} ${option} failed: ${error}")
  endif()
  set(${output} "${text}" PARENT_SCOPE)
endfunction()

read_objdump(-p headers)
string(REGEX MATCHALL "DLL Name: [^\r\n]+" imports "${headers}")
# Every Windows program imports kernel32: no import at all means the table was not read.
if(NOT imports)
  message(FATAL_ERROR "${name}: no import table found in the output of ${OBJDUMP} -p")
endif()
set(foreign)
foreach(entry IN LISTS imports)
  string(REGEX REPLACE "^DLL Name: " "" dll "${entry}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll_lower)
  if(NOT dll_lower IN_LIST WINDOWS_DLLS)
    list(APPEND foreign ${dll})
  endif()
endforeach()
set(faults)
if(foreign)
  list(JOIN foreign ", " foreign_text)
  list(APPEND faults "${name} imports DLLs that Windows does not ship: ${foreign_text}")
endif()

if(EXPECT_STRIPPED)
  read_objdump(-h sections)
  string(REGEX MATCHALL "[ \t]\\.debug[_a-z]*" debug_sections "${sections}")
  if(debug_sections)
    string(REGEX REPLACE "[ \t]" "" debug_sections "${debug_sections}")
    list(JOIN debug_sections ", " debug_text)
    list(APPEND faults "${name} carries debug sections: ${debug_text}")
  endif()
endif()

if(faults)
  list(JOIN faults "\n" faults_text)
  message(FATAL_ERROR "${faults_text}")
endif()

list(LENGTH imports import_count)
message(STATUS "${name}: ${import_count} imports, all shipped with Windows")
