#pragma once

#include "database/AETitle.h"

#include <QString>

// Checks that an application entity answers: one C-ECHO over a one-shot
// outgoing association (TLS when the entry asks for it), closed before the
// outcome is judged. True only when the association was accepted and the echo
// answered 0x0000. message receives a text for the user: "Success", the
// toolkit's condition text, or "C-Echo status code is N". timeoutSeconds
// bounds the wait for the echo response.
bool performCEcho(const AETitle *ae, QString &message, int timeoutSeconds);
