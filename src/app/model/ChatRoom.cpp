/*
 * Builds the room on the main thread from the start settings and passes the rules' change notices
 * on to the two listeners the room holds.
 */
#include "app/model/ChatRoom.h"

#include "base/SysUtils.h"
#include "base/ThreadCheck.h"

namespace korimo {

TChatRoom::TChatRoom(THandOffQueue& handOff, TErrorReports& reports, ChatLog::Clock clock, THostNames names,
                     const TStartSettings& settings)
    : HandOff(handOff), Reports(reports), Log(std::move(clock)), Names(std::move(names)), Files(settings.DocumentRoot) {
  RequireMainThread("TChatRoom::TChatRoom");
  Rules.SetMaxTextBytes(settings.MaxTextBytes);
  // Starting settings that Rules.Change refuses end construction with Exception.
  if (!Rules.Change(settings.Room)) throw Exception("the room's settings are out of their bounds");
  // A settings change tells the server's listener first, then the kept room's; a change to the
  // blocked addresses tells only the kept room's. Either may be unset.
  Rules.OnSettingsChanged = [this](const TRoomSettings& changed) {
    if (SettingsTold) SettingsTold(changed);
    if (KeptTold) KeptTold();
  };
  Rules.OnBlockedChanged = [this] {
    if (KeptTold) KeptTold();
  };
}

TRoomRules& TChatRoom::RoomRules() {
  RequireMainThread("TChatRoom::RoomRules");
  return Rules;
}

}  // namespace korimo
