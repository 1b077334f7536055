# Writes OUTPUT, the version header: VERSION and, when SOURCE_DIR is a git
# checkout, its short revision with "-dirty" for uncommitted changes to
# tracked files. The file is rewritten only when its text changes.
#   cmake -DSOURCE_DIR=... -DVERSION=... -DGIT_EXECUTABLE=... -DOUTPUT=... -P version.cmake
set(revision "")
if(GIT_EXECUTABLE)
  # Only SOURCE_DIR itself counts: a source tree unpacked inside some other
  # repository must not report that repository's revision.
  get_filename_component(parent "${SOURCE_DIR}" DIRECTORY)
  set(ENV{GIT_CEILING_DIRECTORIES} "${parent}")
  execute_process(COMMAND "${GIT_EXECUTABLE}" -C "${SOURCE_DIR}" rev-parse --short HEAD
                  OUTPUT_VARIABLE hash RESULT_VARIABLE failed
                  OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT failed AND NOT hash STREQUAL "")
    set(revision "${hash}")
    # --no-optional-locks: a build must not refresh (write) the checkout's index.
    execute_process(COMMAND "${GIT_EXECUTABLE}" --no-optional-locks -C "${SOURCE_DIR}"
                            status --porcelain --untracked-files=no
                    OUTPUT_VARIABLE changes RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND NOT changes STREQUAL "")
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()

if(revision STREQUAL "")
  set(text "syncsrv ${VERSION}")
else()
  set(text "syncsrv ${VERSION} (git ${revision})")
endif()
set(content "// Written at build time by cmake/version.cmake.
#pragma once

namespace syncsrv {

// The project version; the git revision built (empty outside a checkout,
// \"-dirty\" for uncommitted changes); the line -version prints.
inline constexpr char kVersion[] = \"${VERSION}\";
inline constexpr char kGitRevision[] = \"${revision}\";
inline constexpr char kVersionText[] = \"${text}\";

}  // namespace syncsrv
")

if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
  if(old STREQUAL content)
    return()
  endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
