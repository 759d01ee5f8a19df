#include "app/model/ChatRoom.h"

#include "base/ThreadCheck.h"

namespace korimo {

TChatRoom::TChatRoom(THandOffQueue& handOff, TErrorReports& reports, ChatLog::Clock clock, THostNames names,
                     std::string refresh, std::string documentRoot)
    : HandOff(handOff),
      Reports(reports),
      Log(std::move(clock)),
      Names(std::move(names)),
      Files(std::move(documentRoot)),
      Refresh(std::move(refresh)) {}

std::string TChatRoom::RefreshText() {
  TLockScope lock(RefreshLock);
  return Refresh;
}

void TChatRoom::SetRefreshText(const std::string& text) {
  TLockScope lock(RefreshLock);
  Refresh = text;
}

TRoomRules& TChatRoom::RoomRules() {
  RequireMainThread("TChatRoom::RoomRules");
  return Rules;
}

}  // namespace korimo
