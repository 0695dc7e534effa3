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
string(REGEX MATCHALL "\n[ \t]*{[ \t]*\"[^\"]+\"" entries "${table}")
set(keywords "")
set(count 0)
foreach(entry ${entries})
  string(REGEX REPLACE "^\n[ \t]*{[ \t]*" "" keyword "${entry}")
  string(APPEND keywords "    ${keyword},\n")
  math(EXPR count "${count} + 1")
endforeach()
# Every entry of the table is found, or the list is not written.
string(REGEX MATCH "std::array<text_command, ([0-9]+)> text_commands" declared "${source}")
if(NOT declared OR NOT count EQUAL CMAKE_MATCH_1)
  message(FATAL_ERROR "found ${count} keywords in the text_commands table of ${SRC_FILE}, "
                      "which declares ${CMAKE_MATCH_1} entries")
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
