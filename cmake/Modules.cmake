# Warnings are errors for the project's own code only.
# -Wrestrict is off: GCC 12 reports false positives inside std::string.
set(HALVERN_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers -Wno-restrict)

# halvern_add_module(<name> DIR <folder> [DEPS <targets>...])
# A static library of every .cpp in the folder, minus its Program/ folder.
# Headers are included as "<Folder>/<File>.h" from src/.
function(halvern_add_module name)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${ARG_DIR}/*.cpp)
  # A module's program entry lives in its Program/ folder, outside the library.
  list(FILTER sources EXCLUDE REGEX "/Program/")
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_compile_options(${name} PRIVATE ${HALVERN_WARNINGS})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
endfunction()
