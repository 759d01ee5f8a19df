#include "net/stream/SocketError.h"

#include <cerrno>

namespace korimo {

bool ESocketError::PeerGone() const {
  switch (Code) {
    case EPIPE:       // it closed, and we wrote on
    case ECONNRESET:  // it reset (a closed tab, a reload)
    case ECONNABORTED:
    case ENOTCONN:
    case ETIMEDOUT:     // it stopped reading for the whole send limit
    case EHOSTUNREACH:  // it left the network
      return true;
    default: return false;
  }
}

}  // namespace korimo
