#pragma once

// OpenSSL tears its global state down from an exit handler, and with it the
// thread-local state of every thread that used it (a database session's
// authentication draws random bytes on the thread that opens it). A thread
// still ending then (Qt's pooled threads run their thread-local destructors
// after the pool's wait has returned) frees that state a second time, and the
// process aborts on its way out. OpenSSL's state is therefore left to the
// system at exit. Called first in main, before anything uses OpenSSL: only
// its first initialisation decides.
void keepOpenSslStateUntilExit();
