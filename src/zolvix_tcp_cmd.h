// Client command protocol: request framing, dispatch, binary and text commands.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

struct _sock_info;

constexpr unsigned ZOLVIX_TOKEN_COUNT = 6;
constexpr unsigned ZOLVIX_TOKEN_SIZE = 80;
constexpr unsigned ZOLVIX_REPLY_LINE_SIZE = 64;

// Memory reads whose size x count is above this are refused.
constexpr int64_t ZOLVIX_MEM_READ_MAX = 16 * 1024 * 1024;
// Memory reads up to this many bytes are answered from the socket's buffer;
// larger ones go out through one gathered send.
constexpr int64_t ZOLVIX_MEM_READ_INLINE_MAX = 4095;

extern uint32_t zolvix_current;

// The argument table of a text request: entry 0 is the keyword.
using zolvix_token_table = std::array<std::array<char, ZOLVIX_TOKEN_SIZE>, ZOLVIX_TOKEN_COUNT>;

// Splits request[0, length) at blanks (strtok semantics, one-blank separator
// set; a zero byte ends the text). Tokens beyond the sixth are ignored and a
// token longer than 79 characters is cut to 79. Entries not filled are empty.
// Returns the number of entries filled.
unsigned zolvix_split_tokens(const char *request, size_t length, zolvix_token_table &tokens);

void process_zolvix_tcp_cmd(_sock_info *psock_info, char *input_buf, char *output_buf,
                            uint32_t *p_answer_size_in_bytes, uint32_t size_of_input_cmd);
uint32_t error_convert(int internal_error);
