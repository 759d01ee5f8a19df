// A connection of the listener, and the progress its worker records.
#include "net/server/ServerClientWinSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include "net/server/Progress.h"
#include "net/server/ServerWinSocket.h"

namespace korimo {

using namespace progress;

TServerClientWinSocket::TServerClientWinSocket(int handle, TServerWinSocket* listener, const sockaddr_in* peer)
    : TCustomWinSocket(handle),
      Owner(listener),
      PeerAtAccept(peer && peer->sin_family == AF_INET ? peer->sin_addr : in_addr{}),
      HasPeerAtAccept(peer && peer->sin_family == AF_INET),
      RecordPos(listener->RegisterClient(this)) {}

TServerClientWinSocket::~TServerClientWinSocket() { Owner->UnregisterClient(this); }

std::string TServerClientWinSocket::AcceptedAddress() const {
  if (!HasPeerAtAccept) return "";
  char text[INET_ADDRSTRLEN] = {0};
  inet_ntop(AF_INET, &PeerAtAccept, text, sizeof text);
  return text;
}

void TServerClientWinSocket::NoteReceived() {
  if (Heard.exchange(true, std::memory_order_acq_rel)) return;
  // No lock: the accept thread looks for candidates only at the cap. A cut
  // while its first bytes were on the way leaves it cut.
  HeardAt.store(SteadyTicks(), std::memory_order_release);
  Advance(stSilent, stReading);
}

void TServerClientWinSocket::RequestRead() {
  // From silent or reading to read, unless a cut came first: then the cut
  // is final, and Connected() tells so from here on.
  if (Advance(stReading, stRequestRead) || Advance(stSilent, stRequestRead)) return;
  if (Stage.load(std::memory_order_acquire) == stCutUnanswered) CutOff.store(true, std::memory_order_release);
}

bool TServerClientWinSocket::RoomWanted() const { return Owner->WantsRoom.load(std::memory_order_acquire); }

int TServerClientWinSocket::RoomWantedFd() const { return Owner->RoomFd; }

void TServerClientWinSocket::NoteDraining() { DrainingSince.store(SteadyTicks(), std::memory_order_release); }

void TServerClientWinSocket::NoteStreamStart() {
  StreamBytesSinceProgress = 0;
  StreamProgressAt.store(SteadyTicks(), std::memory_order_release);
}

void TServerClientWinSocket::NoteStreamSent(int64_t bytes) {
  StreamBytesSinceProgress += bytes;
  if (StreamBytesSinceProgress < kDownloadProgressBytes) return;
  StreamBytesSinceProgress %= kDownloadProgressBytes;
  StreamProgressAt.store(SteadyTicks(), std::memory_order_release);
}

void TServerClientWinSocket::NoteStreamEnd() { StreamProgressAt.store(0, std::memory_order_release); }

}  // namespace korimo
