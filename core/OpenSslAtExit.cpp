/*
 * Initialises OpenSSL's crypto library without registering its clean-up handler for exit.
 */
#include "core/OpenSslAtExit.h"

#include <openssl/crypto.h>

void keepOpenSslStateUntilExit()
{
    OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}
