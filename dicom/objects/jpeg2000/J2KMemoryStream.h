#pragma once

#include <openjpeg.h>

#include <cstddef>
#include <cstdint>

// A memory buffer behind an OpenJPEG stream: reading never passes the end of
// the data, writing never passes the capacity (a code stream that does not fit
// makes the stream, and with it the compression, fail).
struct J2KMemoryStream
{
    uint8_t *data = nullptr;
    size_t capacity = 0;
    size_t position = 0;
    // Furthest position written so far: the length of what a write stream produced.
    size_t written = 0;

    static OPJ_SIZE_T read(void *buffer, OPJ_SIZE_T bytes, void *userData);
    static OPJ_SIZE_T write(void *buffer, OPJ_SIZE_T bytes, void *userData);
    static OPJ_OFF_T skip(OPJ_OFF_T bytes, void *userData);
    static OPJ_BOOL seek(OPJ_OFF_T offset, void *userData);
};

// OpenJPEG streams over a J2KMemoryStream that outlives them; null on failure.
opj_stream_t *createJ2KReadStream(J2KMemoryStream *memory);
opj_stream_t *createJ2KWriteStream(J2KMemoryStream *memory);
