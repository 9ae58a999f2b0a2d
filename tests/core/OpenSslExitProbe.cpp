// Whether OpenSSL's state is still whole at the very end of the process's
// exit, after the point where OpenSSL's own exit handler tears it down: what
// a thread that ends then (and frees its OpenSSL thread state) meets.
//
//   openssl_exit_probe [keep]
//       keep: the process first calls keepOpenSslStateUntilExit, as the
//       server's and the test programs' main do.
// Prints "OpenSSL at the end of the exit: whole" or "... torn down".
#include "core/OpenSslAtExit.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstring>

namespace {

struct LastAtExit
{
    ~LastAtExit()
    {
        // After the teardown OpenSSL refuses to start again.
        const bool whole = OPENSSL_init_crypto(0, nullptr) == 1;
        std::printf("OpenSSL at the end of the exit: %s\n", whole ? "whole" : "torn down");
        std::fflush(stdout);
    }
};

} // namespace

int main(int argc, char **argv)
{
    // Made before OpenSSL registers its exit handler: destroyed after it ran.
    static LastAtExit last;
    if (argc > 1 && std::strcmp(argv[1], "keep") == 0)
        keepOpenSslStateUntilExit();
    unsigned char bytes[16];
    return RAND_bytes(bytes, sizeof bytes) == 1 ? 0 : 2;
}
