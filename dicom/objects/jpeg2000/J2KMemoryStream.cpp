/*
 * Lets OpenJPEG read and write a code stream in a caller's memory buffer. createStream() ties a
 * J2KMemoryStream to an OpenJPEG stream as its user data, and OpenJPEG then calls back into read
 * or write, skip and seek, which share the one position. The buffer never grows: transfers are cut
 * at capacity, and a call that starts there reports the end.
 */
#include "dicom/objects/jpeg2000/J2KMemoryStream.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace {

// OpenJPEG's callbacks signal the end or a failure with -1, here in its unsigned form; a return of
// 0 would not say that.
constexpr OPJ_SIZE_T endOfStream = static_cast<OPJ_SIZE_T>(-1);
// OpenJPEG is handed the data in chunks of this size.
constexpr OPJ_SIZE_T chunkSize = 1024 * 1024;

bool usable(const J2KMemoryStream *stream)
{
    return stream && stream->data && stream->capacity > 0;
}

} // namespace

OPJ_SIZE_T J2KMemoryStream::read(void *buffer, OPJ_SIZE_T bytes, void *userData)
{
    auto *stream = static_cast<J2KMemoryStream *>(userData);
    if (!usable(stream) || stream->position >= stream->capacity)
        return endOfStream;
    const size_t count = std::min<size_t>(bytes, stream->capacity - stream->position);
    std::memcpy(buffer, stream->data + stream->position, count);
    stream->position += count;
    return count;
}

OPJ_SIZE_T J2KMemoryStream::write(void *buffer, OPJ_SIZE_T bytes, void *userData)
{
    auto *stream = static_cast<J2KMemoryStream *>(userData);
    if (!usable(stream) || stream->position >= stream->capacity)
        return endOfStream;
    // With 10 bytes left and 25 offered, 10 are copied and returned; the next call finds position
    // at capacity and returns endOfStream.
    const size_t count = std::min<size_t>(bytes, stream->capacity - stream->position);
    std::memcpy(stream->data + stream->position, buffer, count);
    stream->position += count;
    // OpenJPEG may seek back to fill in earlier fields, so the maximum is kept: after 500 bytes, a
    // 4-byte rewrite at 100 leaves written at 500.
    stream->written = std::max(stream->written, stream->position);
    return count;
}

OPJ_OFF_T J2KMemoryStream::skip(OPJ_OFF_T bytes, void *userData)
{
    auto *stream = static_cast<J2KMemoryStream *>(userData);
    if (!usable(stream) || bytes < 0)
        return -1;
    // Rules out wrap-around in the addition below.
    if (stream->position > std::numeric_limits<size_t>::max() - static_cast<uint64_t>(bytes))
        return -1;
    // At position 90 of 100, a skip of 30 stops at 100 and returns 10, the distance really moved.
    const size_t target = std::min<size_t>(stream->capacity, stream->position + static_cast<size_t>(bytes));
    const OPJ_OFF_T moved = static_cast<OPJ_OFF_T>(target - std::min(target, stream->position));
    stream->position = target;
    return moved;
}

OPJ_BOOL J2KMemoryStream::seek(OPJ_OFF_T offset, void *userData)
{
    auto *stream = static_cast<J2KMemoryStream *>(userData);
    if (!usable(stream) || offset < 0)
        return OPJ_FALSE;
    // An offset beyond the end lands on capacity and still succeeds; the next read or write then
    // returns endOfStream.
    stream->position = std::min<size_t>(static_cast<uint64_t>(offset), stream->capacity);
    return OPJ_TRUE;
}

namespace {

opj_stream_t *createStream(J2KMemoryStream *memory, bool input)
{
    if (!usable(memory))
        return nullptr;
    opj_stream_t *stream = opj_stream_create(chunkSize, input ? OPJ_TRUE : OPJ_FALSE);
    if (!stream)
        return nullptr;
    // The null free function leaves the J2KMemoryStream with the caller when the OpenJPEG stream
    // is destroyed.
    opj_stream_set_user_data(stream, memory, nullptr);
    opj_stream_set_user_data_length(stream, memory->capacity);
    if (input)
        opj_stream_set_read_function(stream, &J2KMemoryStream::read);
    else
        opj_stream_set_write_function(stream, &J2KMemoryStream::write);
    opj_stream_set_skip_function(stream, &J2KMemoryStream::skip);
    opj_stream_set_seek_function(stream, &J2KMemoryStream::seek);
    return stream;
}

} // namespace

opj_stream_t *createJ2KReadStream(J2KMemoryStream *memory)
{
    return createStream(memory, true);
}

opj_stream_t *createJ2KWriteStream(J2KMemoryStream *memory)
{
    return createStream(memory, false);
}
