/*
 * Adapts an accepted listener socket to TConnection, reading through its stream.
 */
#include "web/worker/SocketConnection.h"

#include "base/Limits.h"

namespace korimo {

TSocketConnection::TSocketConnection(TServerClientWinSocket& socket)
    : Socket(socket), Stream(socket, kStreamReadWaitMs) {}

}  // namespace korimo
