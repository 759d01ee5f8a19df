// An accepted connection as the request path sees it: the listener's
// client socket, read through the socket stream. The worker (TWWWThread)
// serves its socket through it; the request path itself knows only
// TConnection (Connection.h).
//
// Thread contract: as TConnection's; the socket's own locks guard each
// operation.
#pragma once

#include <memory>
#include <string>

#include "net/server/ServerSocket.h"
#include "net/server/WinSocketStream.h"
#include "web/request/Connection.h"

namespace korimo {

// An accepted connection, read through the socket stream.
class TSocketConnection : public TConnection {
 public:
  explicit TSocketConnection(TServerClientWinSocket& socket);

  bool Connected() override { return Socket.IsConnected() && !Socket.WasCut(); }
  TReadResult ReadWithin(char* buffer, int count, int ms) override { return Stream.Receive(buffer, count, ms); }
  void SendString(const std::string& text) override { Socket.SendString(text); }
  TTransmitResult TransmitStream(std::unique_ptr<TStream>& stream) override { return Socket.TransmitStream(stream); }
  std::string PeerAddress() override { return Socket.PeerAddress(); }
  std::string AcceptedAddress() override { return Socket.AcceptedAddress(); }
  void DrainBeforeClose(int maxMs, int maxBytes) override { Socket.DrainBeforeClose(maxMs, maxBytes); }
  Clock::time_point Now() override { return Clock::now(); }
  // The listener hears it: from here on the worker cap does not cut it.
  void RequestRead() override { Socket.RequestRead(); }
  bool RoomWanted() override { return Socket.RoomWanted(); }
  TReadResult ReadWithinUnlessRoomWanted(char* buffer, int count, int ms) override {
    const int wake = Socket.RoomWantedFd();
    if (wake < 0) return TConnection::ReadWithinUnlessRoomWanted(buffer, count, ms);
    if (Socket.RoomWanted()) return {TReadOutcome::Woken};
    return Stream.Receive(buffer, count, ms, wake);
  }
  THandOver HandOverIf(const std::function<bool(int handle)>& take) override { return Socket.HandOverHandleIf(take); }

 private:
  TServerClientWinSocket& Socket;
  TWinSocketStream Stream;
};

}  // namespace korimo
