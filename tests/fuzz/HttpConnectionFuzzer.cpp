// libFuzzer entry: bytes from the fuzzer go to an HTTP connection.
#include "tests/fuzz/HttpFuzzTarget.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    HttpFuzz::feed(data, size);
    return 0;
}
