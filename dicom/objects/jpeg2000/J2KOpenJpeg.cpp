#include "dicom/objects/jpeg2000/J2KOpenJpeg.h"

namespace {

void ignoreMessage(const char *, void *) { }

} // namespace

void discardJ2KMessages(opj_codec_t *codec)
{
    opj_set_info_handler(codec, ignoreMessage, nullptr);
    opj_set_warning_handler(codec, ignoreMessage, nullptr);
    opj_set_error_handler(codec, ignoreMessage, nullptr);
}

void setJ2KThreads(opj_codec_t *codec, int threads)
{
    // Always set explicitly, so that OPJ_NUM_THREADS in the environment does
    // not decide for us.
    if (opj_has_thread_support())
        opj_codec_set_threads(codec, threads > 1 ? threads : 1);
}
