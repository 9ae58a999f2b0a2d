#include "exchange/Context.h"

namespace {

// Shared by every session kind, so no two sessions of the process share an id.
std::atomic<qint32> sessionCounter { 0 };

} // namespace

Context::Context() : sessionId(++sessionCounter), lastAccessMs(QDateTime::currentMSecsSinceEpoch()) { }

Context::~Context() = default;
