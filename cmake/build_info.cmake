# Build identity, fixed when the build is configured: short revision, Unix time and date.
execute_process(COMMAND git rev-parse --short HEAD WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
                OUTPUT_VARIABLE QM_REVISION OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(NOT QM_REVISION)
  set(QM_REVISION "unknown")
endif()
string(TIMESTAMP QM_BUILD_UNIX "%s" UTC)
string(TIMESTAMP QM_BUILD_DATE "%Y-%m-%d" UTC)
set(QM_VERSION "${QM_REVISION}-${QM_BUILD_UNIX}-${QM_BUILD_DATE}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_info.h.in ${CMAKE_BINARY_DIR}/generated/build_info.h @ONLY)
