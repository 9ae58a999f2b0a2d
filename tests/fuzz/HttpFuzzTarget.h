#pragma once

#include <cstddef>
#include <cstdint>

namespace HttpFuzz {

// Feeds the bytes to a fresh connection over a buffer, whose chains hold the
// standard middlewares and a route that runs the body and header parsers.
void feed(const uint8_t *data, size_t size);

} // namespace HttpFuzz
