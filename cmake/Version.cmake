# The version text of the programs: the project version and, in a git
# checkout, the description of the commit (git describe), e.g.
# "0.1 (133b912-dirty)". Written to zem_version.h in the build folder.
set(ZEM_GIT_DESCRIPTION "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS ${PROJECT_SOURCE_DIR}/.git)
  execute_process(
    COMMAND ${GIT_EXECUTABLE} describe --tags --always --dirty
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE ZEM_GIT_DESCRIPTION
    OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_QUIET)
endif()
if(ZEM_GIT_DESCRIPTION)
  set(ZEM_VERSION_TEXT "${PROJECT_VERSION} (${ZEM_GIT_DESCRIPTION})")
else()
  set(ZEM_VERSION_TEXT "${PROJECT_VERSION}")
endif()
set(ZEM_GENERATED_INCLUDE_DIR ${PROJECT_BINARY_DIR}/generated)
configure_file(${PROJECT_SOURCE_DIR}/cmake/version.h.in
               ${ZEM_GENERATED_INCLUDE_DIR}/zem_version.h @ONLY)
