// Every wait, size and cap of the server in one place.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace korimo {

// Listener
inline constexpr int kDefaultPort = 80;
// Listen queue: the platform's largest (the kernel cuts it further to
// net.core.somaxconn). A short queue drops the SYNs of a burst of browsers,
// which then wait 1, 3 or 7 s to retry, and resets those that came back
// with a cookie. Larger requests are cut to this.
inline constexpr int kMaxBacklog = SOMAXCONN;
inline constexpr int kThreadCacheSize = 10;  // idle workers kept for reuse
// New connections taken from the listen queue several at once (the server
// is busy) are held on the accept thread until their first bytes come, this
// long at most, before they are let in and given a worker: a client that
// connects and then sends (under load, a moment later) would otherwise wake
// its worker twice, for the connection and again for the bytes. One that
// stays silent longer is let in as before: as good as a moment longer in
// the listen queue. A connection that comes alone goes in at once.
inline constexpr int kArrivalHoldMs = 50;
// Connections held so at once; the oldest is let in to make room.
inline constexpr int kMaxHeldArrivals = 256;
// Connections taken from the listen queue in one go before the held ones
// are looked at again.
inline constexpr int kAcceptBatch = 32;
// Live workers at most (busy and cached). Past it a connection that has
// sent nothing for kIdleGraceMs gives way to the newest, oldest first; with
// none such, new connections wait in the listen queue. Keeps a crowd of
// silent connections from taking every thread and map of the machine.
inline constexpr int kMaxWorkers = 4096;
inline constexpr int kIdleGraceMs = 2000;  // a browser sends its request at once
// Past the cap, with no silent connection of age, a connection still
// reading its request this long after its first byte gives way, oldest
// first: a trickler's bytes, each within the pause, would otherwise hold
// its worker for the whole read limit. A browser's post is read by the end
// of its 2 s pause (kPostChunkWaitMs). Such cuts come no faster than the
// cap turns over at this grace (kRequestGraceMs / kMaxWorkers apart), so
// that the connections let in do not come of age in waves.
inline constexpr int kRequestGraceMs = 5000;
// While the accept thread waits for room at the cap, a worker whose
// request is complete by its framing (the blank line after the headers and
// any Content-Length bytes of body) looks at least this often during its
// pause whether it should answer now instead of waiting the pause out; the
// accept thread looks over the answered connections as often.
inline constexpr int kRoomLookMs = 20;
// At the cap, a download that has sent less than kDownloadProgressBytes in
// its last kDownloadGraceMs gives way, after silent connections and
// requests being read: a reader taking a large file a few bytes at a time
// would otherwise hold its worker for as long as it likes.
inline constexpr int kDownloadGraceMs = 30000;
inline constexpr int kDownloadProgressBytes = 16 * 1024;

// Reading one request
// The longest wait of one socket stream read for its bytes (the stream's
// IoTimeout).
inline constexpr int kStreamReadWaitMs = 60000;
// The longest wait for a request's first bytes after the connection came.
inline constexpr int kFirstDataWaitMs = 60000;
inline constexpr int kNextChunkWaitMs = 200;   // a pause this long ends a request
inline constexpr int kPostChunkWaitMs = 2000;  // ... or this long when it is a POST
inline constexpr std::size_t kChunkSize = 64;  // bytes taken by one read
// Largest request text kept. A post needs a few KiB once its fields are
// bounded (kMaxTextBytesLimit, percent-encoded, plus a browser's headers);
// reading stops here and the request is answered from what was read. It
// bounds what every worker holds, and so the service's memory.
inline constexpr std::size_t kMaxRequestBytes = 64 * 1024;
// The longest time one request may take to arrive, from its first byte. A
// client trickling bytes just inside the pause would otherwise hold its
// worker for ever.
inline constexpr int kRequestReadLimitMs = 60000;

// Sending
inline constexpr std::size_t kStreamPieceSize = 4096;  // file pieces, one fixed buffer
// A send that makes no progress for this long fails (the client stopped
// reading); a slow but steady reader goes on being served. As long as a
// socket stream read waits.
inline constexpr int kSendStallLimitMs = kStreamReadWaitMs;

// After a response, what a client still sends is read and dropped for at
// most this long / this much before the close (see DrainBeforeClose). At
// the worker cap a connection in this drain whose answer the peer has
// acknowledged gives way first of all; one not yet acknowledged goes last.
inline constexpr int kDrainMs = 2000;
inline constexpr int kDrainBytes = 64 * 1024;

// Threads
// Stack of a worker or accept thread. A worker keeps its buffers on the
// heap, so a small stack is plenty; sanitizers need more room.
#if defined(KORIMO_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kThreadStackBytes = 1024 * 1024;
#else
inline constexpr std::size_t kThreadStackBytes = 128 * 1024;
#endif

// A platform thread whose thread object has ended parks for the next one
// to start: at most this many park at once, each for at most this long
// with nothing to run. A connection beyond the worker cache then costs a
// wake-up instead of a clone and an exit. As many as the worker cap: a
// crowd whose live workers swing between half the cap and the cap would
// otherwise end and create the difference again on every swing (a fifth of
// the cap parked made one connection in sixteen wait for a new thread).
// Parking never takes the thread count past the cap: a new worker takes a
// parked thread before any is created.
inline constexpr int kMaxParkedThreads = kMaxWorkers;
inline constexpr int kParkedIdleMs = 3000;

// Open event streams (net/loop/StreamLoop.h): held by one loop thread,
// each costing a socket, not a thread. At most this many at once (the
// program cuts it further to what its descriptor limit allows).
inline constexpr int kMaxStreams = 20000;
// Open streams one address holds at most by default
// (--max-streams-per-address; 0: no limit). Past it that address is
// answered 503 and its pages poll; one client cannot take every place.
inline constexpr int kDefaultMaxStreamsPerAddress = 32;
// A stream's budget of bytes waiting for it (its opening counted) is the
// room's size (a fresh opening) or this, whichever is more; past it what
// waits is replaced by the room as it stands, so that neither the others
// nor the memory wait for a slow reader.
inline constexpr std::size_t kStreamBacklogBytes = 64 * 1024;
// A stream that takes no byte for this long while something waits for it
// is reset: its reader is gone or stuck, and its buffers go.
inline constexpr int kStreamStallMs = 30000;
// A returning page is told the lines deleted since its last one by one
// delete event each, at most this many; past them it is sent a clear and
// every line instead, so that its opening stays small.
inline constexpr std::size_t kMaxLiveGapDeletes = 128;
// A live page refused past --max-streams-per-address is told to the
// operator once per address and this long, and the addresses told are
// kept for at most this many at once (the oldest give way).
inline constexpr int kStreamRefusalReportMs = 60000;
inline constexpr std::size_t kMaxStreamRefusalAddresses = 256;
// The send buffer asked for on each stream's socket.
inline constexpr std::size_t kStreamSendBufferBytes = 64 * 1024;
// A stream to which nothing was written for this long gets a heartbeat,
// so that proxies and browsers keep it and a gone reader is noticed.
inline constexpr int kStreamHeartbeatMs = 25000;
// One send to a stream takes at most this many events (the socket's
// buffer holds far fewer; the rest waits for it to take more).
inline constexpr int kStreamPiecesPerSend = 64;
// What a reader sent is read and thrown away, at most this much each time
// its socket is ready; more waits for the next wake, after the others.
inline constexpr std::size_t kStreamDiscardBytesPerWake = 64 * 1024;
// Sockets the loop takes from one wait.
inline constexpr int kStreamReadyPerWait = 256;
// Every open stream is told how many are open (the live room's presence
// event) at most this often, and only when the number changed since it
// was last told; a new stream is told it in its opening.
inline constexpr int kPresenceIntervalMs = 5000;
// ... and at most once per this long for each stream held (400 copies a
// second at most): from 2 000 streams on the interval grows with them, so
// that a room of 10 000 is told every 25 s, the heartbeat's interval, and
// the count costs it no more than the heartbeats it then stands in for.
inline constexpr std::int64_t kPresenceUsPerStream = 2500;
// The moderation window reads how many pages follow the live room this
// often, while it is open.
inline constexpr int kReadersShowMs = 1000;

// Back-off after an accept that failed for want of descriptors or memory
// (the stream listener's and the control socket's): the connection stays
// queued, and retrying at once would only spin.
inline constexpr int kAcceptRetryMs = 50;

// Chat and the operator's settings: the defaults of the three fields.
inline constexpr int kDefaultMaxLines = 20;
inline constexpr int kDefaultRefreshSeconds = 5;

// Platform error texts are cut to this many bytes.
inline constexpr std::size_t kMaxErrorTextBytes = 256;
// A client's bytes quoted in an error report (a Content-Length that is no
// number) are cut to this many, so that no request fills the operator's
// screen or the system log.
inline constexpr std::size_t kMaxClientTextInReportBytes = 64;
// Error reports on the console (and so in the system log) within this long
// of one shown are counted, and the count shown when it has passed.
inline constexpr int kErrorReportWindowMs = 1000;
// The operator window's list of the errors clients caused keeps the newest
// this many entries (a summed flood is one entry).
inline constexpr int kMaxErrorListEntries = 500;
// Client errors waiting for the main thread to take them into the list;
// beyond these, a flood is only counted until the main thread catches up.
inline constexpr int kMaxPendingErrorReports = 1000;

// Chat lines. A post's handle and text are cut to these many bytes (at a
// character boundary) before its line is built, so no writer makes every
// browser reload a megabyte. --max-text sets the text's bound, up to
// kMaxTextBytesLimit, which keeps a whole post well inside kMaxRequestBytes
// even with every byte percent-encoded.
inline constexpr std::size_t kMaxHandleBytes = 64;
inline constexpr std::size_t kDefaultMaxTextBytes = 1024;
inline constexpr std::size_t kMaxTextBytesLimit = 16 * 1024;
// With markup kept simple, a posted `<font color=NAME>` keeps its tag only
// for a NAME of letters up to this long (the longest colour name a browser
// knows has 20).
inline constexpr std::size_t kMaxColourNameBytes = 20;
// With markup kept simple, at most this many posted tags are open at once
// in a handle or a text; a further opening tag is served as text. Every
// tag left open is closed at the field's end.
inline constexpr int kMaxOpenMarkupTags = 8;

// The live room. A say.cgi post's body is refused past this many bytes.
inline constexpr std::size_t kMaxSayBodyBytes = 64 * 1024;
// Descriptors kept back from the streams' share of the process's limit,
// besides one per worker for its connection and one per worker for the
// file it may be sending (--max-workers each) and the connections the
// arrival hold keeps (kMaxHeldArrivals): the listener, the window, the
// loops' own.
inline constexpr int kDescriptorsKeptBack = 64;
// A file that cannot be opened for want of descriptors is answered 503
// with this Retry-After, in seconds: the server is full, not the file gone.
inline constexpr int kOutOfDescriptorsRetrySeconds = 5;

// Slow mode: at most this many seconds between two lines of one address;
// the times of at most this many addresses are kept before old ones (past
// the longest slow time) are dropped.
inline constexpr int kMaxSlowSeconds = 3600;
inline constexpr std::size_t kMaxSlowAddresses = 4096;

// The flood rule: at most N lines of one address in any S seconds (a
// sliding window), on by default with kDefaultFloodLines in
// kDefaultFloodSeconds; --flood and /flood take N up to kMaxFloodLines and
// S up to kMaxFloodSeconds. The lines' times are kept for at most
// kMaxSlowAddresses addresses before those that can refuse nothing more
// are dropped.
inline constexpr int kDefaultFloodLines = 8;
inline constexpr int kDefaultFloodSeconds = 10;
inline constexpr int kMaxFloodLines = 100;
inline constexpr int kMaxFloodSeconds = 3600;
// Posts that a per-address rule held back are told to the operator as one
// summed report per address at most this often.
inline constexpr int kHeldBackReportMs = 60000;

// The kept room (--keep-room, room.json in the working directory). It is
// written kRoomWriteDelayMs after the first change of a quiet spell, and
// then at most once per kRoomWriteIntervalMs while changes go on, so that
// a change survives a hard stop that comes a second after it. A room file
// larger than kMaxRoomFileBytes is not read; it keeps at most
// kMaxKeptRoomLines lines (the newest) and kMaxKeptBlockedAddresses
// blocks, each text at most kMaxKeptTextBytes bytes (a line as browsers
// see it: a cut post whose markup was escaped and coloured), and the line
// count field within 1..kMaxKeptRoomLines. A file that could not be read
// is moved aside, and the newest kKeptBadRoomFiles of those are kept.
inline constexpr int kRoomWriteDelayMs = 250;
inline constexpr int kRoomWriteIntervalMs = 1000;
inline constexpr std::size_t kMaxRoomFileBytes = 64 * 1024 * 1024;
inline constexpr std::size_t kMaxKeptRoomLines = 10000;
inline constexpr std::size_t kMaxKeptBlockedAddresses = 65536;
inline constexpr std::size_t kMaxKeptTextBytes = 8 * kMaxTextBytesLimit;
inline constexpr int kKeptBadRoomFiles = 3;
// A kept Refresh text is at most this many bytes (and reads as a number);
// another is kept as the default.
inline constexpr std::size_t kMaxKeptRefreshBytes = 16;
// The lines of a written room file take at most this many bytes of JSON
// (the newest lines that fit; a byte masked in JSON takes six), so that
// with the blocks and the settings beside them every file written stays
// within kMaxRoomFileBytes and is read at the next start.
inline constexpr std::size_t kMaxRoomFileLineBytes = kMaxRoomFileBytes / 2;
// A run that restores a kept room gives its first line an id this far
// above the next id the file names. The file is written at most
// kRoomWriteDelayMs plus kRoomWriteIntervalMs after a change, and a hard
// stop can cut off what was added in that spell: lines whose ids pages may
// have seen but that the file does not name. Each line a browser adds is a
// request of its own through the one event loop and the main thread, which
// take far fewer than this many posts in those 1.25 s (the flood rule and
// slow mode hold them back further): the ids of the lost lines are never
// given again, and a page that comes back naming one is cleared.
inline constexpr std::uint64_t kRestoredIdMargin = 100000;

// The names the server answers to: a name given with --host-name is at
// most this long (the longest name a resolver takes), and a refused Host
// is quoted on its page cut to this many bytes.
inline constexpr std::size_t kMaxHostNameBytes = 253;
inline constexpr std::size_t kMaxRefusedHostBytes = 64;

// The control socket (korimo ctl, app/control). Clients served at once:
// past these a new one waits in the listen queue (kControlBacklog deep)
// until one leaves. A command line is at most this long (a longer one is
// answered as misused and skipped to its end); the control thread reads at
// most kControlReadBytes at a time, and reads no more of a client while its
// answer waits to be sent. korimo ctl waits this long at most for an answer
// (and for its connect, when the listen queue is full). A client that
// neither sends a complete line nor takes any of its answer for
// kControlIdleMs is dropped, so that no one holds a place for ever.
inline constexpr int kMaxControlClients = 16;
inline constexpr std::size_t kMaxControlLineBytes = 16 * 1024;
inline constexpr std::size_t kControlReadBytes = 4096;
inline constexpr int kControlBacklog = 16;
inline constexpr int kControlAnswerWaitMs = 60000;
inline constexpr int kControlIdleMs = 60000;
// --control-group's entry is read with a buffer of at most this many bytes
// (doubled from 4 KiB while the system asks for more).
inline constexpr std::size_t kMaxGroupEntryBytes = 1024 * 1024;

}  // namespace korimo
