// The model as the tests make it: the program's start settings on a port of
// the test's, with the per-address rules off (the tests post and open
// streams from one address; the tests of those rules turn them on).
#pragma once

#include "app/model/StartSettings.h"

namespace korimo::testing_support {

inline TStartSettings TestSettings(int port) {
  TStartSettings settings;
  settings.Port = port;
  settings.Room.Flood = {};
  settings.MaxStreamsPerAddress = 0;
  return settings;
}

}  // namespace korimo::testing_support
