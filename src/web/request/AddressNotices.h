// What the operator is told of one client address at most once an
// interval: the first at once, then, once the interval has passed, how many
// came meanwhile. The flood rule's held-back lines and the live streams'
// refusals past an address's share are told so.
//
// Thread contract: none of its own; its owner calls it from one thread at a
// time (the main thread, or under the owner's lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace korimo {

class TAddressNotices {
 public:
  using Clock = std::chrono::steady_clock;
  // Each address told at most once per `interval`; at most `most`
  // addresses kept: past that, those with nothing untold whose interval
  // has passed go first, then the one told longest ago (whose untold count
  // is lost: a crowd of addresses must not grow the memory).
  TAddressNotices(Clock::duration interval, std::size_t most) : Interval(interval), Most(most) {}

  // One more of `address` at `now`: how many to tell now (this one and
  // those not yet told), or 0 when its interval has not passed.
  int Note(const std::string& address, Clock::time_point now);

 private:
  struct TAddress {
    int Untold = 0;
    Clock::time_point Told;
  };
  void MakeRoom(Clock::time_point now);
  Clock::duration Interval;
  std::size_t Most;
  std::unordered_map<std::string, TAddress> Addresses;
};

}  // namespace korimo
