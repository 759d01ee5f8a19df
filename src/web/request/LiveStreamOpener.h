// What the request path asks of whatever holds the live streams: to take
// a connection whose request asked for the stream (live.cgi). The worker
// is given it at construction, beside its host; the program's (web/live's
// TLiveStreams) holds the streams in a loop of their own.
//
// Thread contract: Open is called by any worker, on its own connection,
// while the listener is open; an implementation says which locks it takes.
#pragma once

#include <string_view>

#include "web/request/Connection.h"

namespace korimo {

class TLiveStreamOpener {
 public:
  enum class TOutcome {
    Taken,  // the connection is the streams' now: nothing more is sent on it here
    Full,   // every stream is taken, or the address holds its share, or none are served: answer 503
    Gone,   // the connection closed meanwhile
  };

  virtual ~TLiveStreamOpener() = default;
  // Hands `connection` to the streams: it is sent the stream's head, then
  // what `lastEventId` (empty: none) has it miss, then every change, with
  // nothing lost or sent twice between the two.
  virtual TOutcome Open(TConnection& connection, std::string_view lastEventId) = 0;
};

}  // namespace korimo
