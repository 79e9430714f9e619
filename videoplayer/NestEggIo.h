// The io through which nestegg reads the host's stream: three callbacks with the INoxStream as
// user data, and nothing else. Called only on the parser's read thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nestegg.h"

class INoxStream;

// 1 when `length` bytes were read, 0 for a short read (the end of the stream), -1 on error.
int NestEggRead(void* buffer, size_t length, void* userdata);
// The low 32 bits of the offset and the origin go to the stream; 0 on success, 1 on failure.
int NestEggSeek(int64_t offset, int origin, void* userdata);
// The stream's 32-bit position, sign-extended.
int64_t NestEggTell(void* userdata);

nestegg_io MakeNestEggIo(INoxStream* stream);
