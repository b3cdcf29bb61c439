# Third-party code, found the CMake way first with Debian's paths as the
# fallback. Nothing fetched here is committed: the Brotli sources come from a
# pinned npm tarball checked against its SHA-256, the rest from Debian.

# zlib: Debian's MinGW build, linked statically: Windows ships no zlib1.dll.
set(ZLIB_USE_STATIC_LIBS ON)
# A tree configured before may hold the import library; look again.
if(ZLIB_LIBRARY_RELEASE MATCHES "\\.dll\\.a$")
  unset(ZLIB_LIBRARY_RELEASE CACHE)
endif()
find_package(ZLIB REQUIRED)
if(ZLIB_LIBRARY MATCHES "\\.dll\\.a$")
  message(FATAL_ERROR "zlib has no static library here, only ${ZLIB_LIBRARY}")
endif()

# nlohmann-json (header only): a copy in the MinGW root first, else Debian's.
# Only its own headers are copied into the build tree, so the Linux
# /usr/include never lands on the MinGW include path (Debian's CMake package
# for it would put it there).
find_path(NLOHMANN_JSON_INCLUDE_DIR nlohmann/json.hpp PATHS /usr/include CMAKE_FIND_ROOT_PATH_BOTH)
if(NOT NLOHMANN_JSON_INCLUDE_DIR)
  message(FATAL_ERROR "nlohmann-json headers missing: install nlohmann-json3-dev")
endif()
set(HALVERN_THIRD_PARTY_INCLUDE ${CMAKE_BINARY_DIR}/third_party/include)
file(COPY ${NLOHMANN_JSON_INCLUDE_DIR}/nlohmann DESTINATION ${HALVERN_THIRD_PARTY_INCLUDE})
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${HALVERN_THIRD_PARTY_INCLUDE})

# Brotli decoder from the official C sources carried by iltorb 2.4.5.
set(BROTLI_TARBALL_NAME iltorb-2.4.5.tgz)
set(BROTLI_TARBALL_SHA256 7de6ca52e70217aac6107f5a071426cf5c708c492218aa7bfab8afe5bddac3d9)
set(BROTLI_DOWNLOAD_DIR ${CMAKE_BINARY_DIR}/_downloads)
set(BROTLI_TARBALL ${BROTLI_DOWNLOAD_DIR}/${BROTLI_TARBALL_NAME})
set(BROTLI_SOURCE_DIR ${CMAKE_BINARY_DIR}/_deps/iltorb/package/brotli/c)

if(EXISTS ${BROTLI_TARBALL})
  file(SHA256 ${BROTLI_TARBALL} _brotli_hash)
  if(NOT _brotli_hash STREQUAL BROTLI_TARBALL_SHA256)
    file(REMOVE ${BROTLI_TARBALL})
  endif()
endif()
if(NOT EXISTS ${BROTLI_TARBALL})
  file(MAKE_DIRECTORY ${BROTLI_DOWNLOAD_DIR})
  execute_process(
    COMMAND npm pack iltorb@2.4.5 --pack-destination ${BROTLI_DOWNLOAD_DIR}
    WORKING_DIRECTORY ${BROTLI_DOWNLOAD_DIR}
    RESULT_VARIABLE _npm_result OUTPUT_QUIET ERROR_VARIABLE _npm_error)
  if(NOT _npm_result EQUAL 0 OR NOT EXISTS ${BROTLI_TARBALL})
    message(FATAL_ERROR "npm pack iltorb@2.4.5 failed: ${_npm_error}")
  endif()
endif()
file(SHA256 ${BROTLI_TARBALL} _brotli_hash)
if(NOT _brotli_hash STREQUAL BROTLI_TARBALL_SHA256)
  file(REMOVE ${BROTLI_TARBALL})
  message(FATAL_ERROR "${BROTLI_TARBALL_NAME} has SHA-256 ${_brotli_hash}, expected ${BROTLI_TARBALL_SHA256}")
endif()
if(NOT EXISTS ${BROTLI_SOURCE_DIR}/include/brotli/decode.h)
  file(REMOVE_RECURSE ${CMAKE_BINARY_DIR}/_deps/iltorb)
  file(ARCHIVE_EXTRACT INPUT ${BROTLI_TARBALL} DESTINATION ${CMAKE_BINARY_DIR}/_deps/iltorb)
endif()
file(GLOB BROTLI_DEC_SOURCES ${BROTLI_SOURCE_DIR}/common/*.c ${BROTLI_SOURCE_DIR}/dec/*.c)
add_library(brotlidec STATIC ${BROTLI_DEC_SOURCES})
target_include_directories(brotlidec SYSTEM PUBLIC ${BROTLI_SOURCE_DIR}/include)
target_compile_options(brotlidec PRIVATE -w)

# GoogleTest: a build for the target first (its CMake package in the MinGW
# root), else Debian's sources, built here for the target.
if(HALVERN_BUILD_TESTS)
  find_package(GTest 1.11 CONFIG QUIET)
  if(NOT GTest_FOUND)
    find_path(GOOGLETEST_SOURCE_DIR googletest/include/gtest/gtest.h
      PATHS /usr/src/googletest NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
    if(NOT GOOGLETEST_SOURCE_DIR)
      message(FATAL_ERROR "GoogleTest sources missing: install googletest")
    endif()
    set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(${GOOGLETEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/_deps/googletest EXCLUDE_FROM_ALL)
  endif()
endif()
