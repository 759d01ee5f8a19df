/*
 * Counts one kind of notice per address: the first is told at once, later ones are counted until
 * the interval passes. Note adds an address only after MakeRoom keeps the map within its size.
 */
#include "web/request/AddressNotices.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace korimo {

int TAddressNotices::Note(const std::string& address, Clock::time_point now) {
  auto it = Addresses.find(address);
  if (it == Addresses.end()) {
    MakeRoom(now);
    Addresses.emplace(address, TAddress{0, now});
    return 1;
  }
  TAddress& a = it->second;
  ++a.Untold;
  // With a 5 s interval: noted at 0 s returns 1, at 1 s and 2 s returns 0, at 6 s returns 3.
  if (now - a.Told < Interval) return 0;
  a.Told = now;
  return std::exchange(a.Untold, 0);
}

void TAddressNotices::MakeRoom(Clock::time_point now) {
  if (Addresses.size() < Most) return;
  std::erase_if(Addresses,
                [&](const auto& entry) { return entry.second.Untold == 0 && now - entry.second.Told >= Interval; });
  // Empty only when Most is 0; then nothing is left to erase.
  if (Addresses.size() < Most || Addresses.empty()) return;
  Addresses.erase(std::min_element(Addresses.begin(), Addresses.end(),
                                   [](const auto& x, const auto& y) { return x.second.Told < y.second.Told; }));
}

}  // namespace korimo
