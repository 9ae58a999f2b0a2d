#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/ofstd/oftypes.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

// Zeroed memory for a decoded frame that costs nothing until it is written:
// calloc takes a large block fresh from the system, where it is zero
// already, and clears only what it hands out again. A decoder that stops
// early has touched no more of the frame than it wrote, so a stream that
// claims a huge image costs what it holds, not what it claims.
class ZeroedBuffer
{
public:
    ZeroedBuffer() = default;
    // Empty (isValid() false) when the memory cannot be had.
    explicit ZeroedBuffer(size_t size)
        : bytes(static_cast<Uint8 *>(std::calloc(size == 0 ? 1 : size, 1))), length(bytes ? size : 0)
    {
    }

    bool isValid() const { return bytes != nullptr; }
    Uint8 *data() { return bytes.get(); }
    const Uint8 *data() const { return bytes.get(); }
    size_t size() const { return length; }

private:
    struct Free
    {
        void operator()(Uint8 *memory) const { std::free(memory); }
    };
    std::unique_ptr<Uint8, Free> bytes;
    size_t length = 0;
};
