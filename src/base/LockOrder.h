// The order in which a thread may take the server's locks, checked as
// each is taken, in every build.
//
// A lock with a rank may be taken only while the thread holds no lock of
// a higher rank. Taking again a re-entrant lock the thread holds is fine;
// taking again a plain one would deadlock, and ends the process. Two locks
// of one rank (two connections' locks) are not ordered here. A lock taken
// against the order ends the process with a message naming both ranks,
// before the thread can block on it: a wrong order is a deadlock waiting
// for its moment, and this finds it at the first run that takes the two.
// Unranked locks (rank None: short locks around one field or queue, which
// take nothing under them) are not looked at.
//
// The order, the one place it is written: a thread takes
//   a listener's socket lock -> ListGuard -> a connection's socket lock
//   -> a socket's handle lock -> the live feed's lock -> the stream
//   loop's lock
// The close sequence holds the first and takes the others under it; a cut
// at the worker cap holds ListGuard and takes a handle lock; a worker never
// takes ListGuard while it holds its connection's lock. A live stream's
// opening holds its connection's socket lock (the hand-over), takes the
// feed's under it, then the loop's under both, and lets all three go
// before the handle lock is taken to let the socket go; a change of the
// chat holds the feed's lock and takes the loop's to publish. The paths are told
// in docs/ARCHITECTURE.md (Locks and their order).
#pragma once

namespace korimo {

enum class TLockRank : int {
  None = 0,
  ListenerSocket = 10,  // a listening socket's own lock (the close sequence)
  ListGuard = 20,       // a listener's lists and the records of its workers and connections
  ClientSocket = 30,    // a connection's own lock (a send, a read, its close)
  Handle = 40,          // a socket's handle lock (the close or shutdown call)
  LiveFeed = 50,        // the live feed's events and settings (publishing, an opening)
  StreamLoop = 60,      // what other threads hand a stream loop (its streams, events, counts)
};

const char* LockRankName(TLockRank rank);

namespace LockOrder {
// Called before the lock is taken: aborts when the calling thread holds a
// lock of a higher rank. Then records it as held.
void Acquiring(const void* lock, TLockRank rank, bool reentrant);
// Called when it is let go.
void Released(const void* lock, TLockRank rank);
// Ranked locks the calling thread holds now (each taking counted).
int HeldCount();
}  // namespace LockOrder

}  // namespace korimo
