# Writes the version banner source: release-buildcount-revision[-mark] and the
# build date. Outside a git checkout the count is 0 and the revision "norev".
set(count "0")
set(rev "norev")
set(mark "")
find_package(Git QUIET)
if(GIT_FOUND AND EXISTS "${SRC_DIR}/.git")
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-list --count HEAD
                  WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE out
                  RESULT_VARIABLE res OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(res EQUAL 0 AND NOT out STREQUAL "")
    set(count "${out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
                  WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE out
                  RESULT_VARIABLE res OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(res EQUAL 0 AND NOT out STREQUAL "")
    set(rev "${out}")
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
                  WORKING_DIRECTORY ${SRC_DIR} OUTPUT_VARIABLE out
                  RESULT_VARIABLE res OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(res EQUAL 0 AND NOT out STREQUAL "")
    set(mark "-M")
  endif()
endif()
string(TIMESTAMP stamp "%Y-%m-%d-%H:%M")
set(content "// Generated at build time; do not edit.\n\
extern const char zolvix_version_text[];\n\
extern const char zolvix_build_date[];\n\
const char zolvix_version_text[] = \"${RELEASE}-${count}-${rev}${mark}\";\n\
const char zolvix_build_date[] = \"${stamp}\";\n")
if(EXISTS "${OUT_FILE}")
  file(READ "${OUT_FILE}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUT_FILE}" "${content}")
endif()
