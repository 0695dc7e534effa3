# Writes the fuzz targets' keyword list (OUT_FILE) from the server's table
# of text commands (text_commands in SRC_FILE), so that the fuzzers offer
# every keyword the server knows and no other.
file(READ ${SRC_FILE} source)
string(FIND "${source}" "text_commands = {{" begin)
if(begin EQUAL -1)
  message(FATAL_ERROR "no text_commands table in ${SRC_FILE}")
endif()
string(SUBSTRING "${source}" ${begin} -1 table)
string(FIND "${table}" "}};" end)
string(SUBSTRING "${table}" 0 ${end} table)
string(REGEX MATCHALL "\n[ \t]*{\"[^\"]+\"" entries "${table}")
set(keywords "")
set(count 0)
foreach(entry ${entries})
  string(REGEX REPLACE "^\n[ \t]*{" "" keyword "${entry}")
  string(APPEND keywords "    ${keyword},\n")
  math(EXPR count "${count} + 1")
endforeach()
if(count EQUAL 0)
  message(FATAL_ERROR "no keyword found in the text_commands table of ${SRC_FILE}")
endif()
set(text "// Generated from the server's table of text commands: every keyword of
// the text protocol, for the generators of the fuzz targets.
#pragma once

#include <array>
#include <string_view>

namespace fuzz {

inline constexpr std::array<std::string_view, ${count}> kKeywords = {
${keywords}};

}  // namespace fuzz
")
if(EXISTS ${OUT_FILE})
  file(READ ${OUT_FILE} old)
endif()
if(NOT "${old}" STREQUAL "${text}")
  file(WRITE ${OUT_FILE} "${text}")
endif()
