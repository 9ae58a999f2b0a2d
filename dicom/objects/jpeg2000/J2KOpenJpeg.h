#pragma once

#include <openjpeg.h>

#include <memory>

// Owners of OpenJPEG objects, so that every path releases each of them exactly once.
struct J2KCodecDeleter
{
    void operator()(opj_codec_t *codec) const { opj_destroy_codec(codec); }
};
struct J2KStreamDeleter
{
    void operator()(opj_stream_t *stream) const { opj_stream_destroy(stream); }
};
struct J2KImageDeleter
{
    void operator()(opj_image_t *image) const { opj_image_destroy(image); }
};
using J2KCodecPtr = std::unique_ptr<opj_codec_t, J2KCodecDeleter>;
using J2KStreamPtr = std::unique_ptr<opj_stream_t, J2KStreamDeleter>;
using J2KImagePtr = std::unique_ptr<opj_image_t, J2KImageDeleter>;

// OpenJPEG's info, warning and error messages are not wanted: failures are
// reported through the toolkit's conditions.
void discardJ2KMessages(opj_codec_t *codec);

// Sets the number of OpenJPEG worker threads (1 = the calling thread only); a
// library without thread support keeps working on the calling thread.
void setJ2KThreads(opj_codec_t *codec, int threads);
