// Which thread is the program's main thread, and the check that
// main-thread-only operations make in every build (not an assert: release
// builds keep it), and the main thread as a capability of clang's
// thread-safety analysis: what only the main thread may touch is annotated
// KORIMO_MAIN_THREAD_ONLY, and code holds the capability after
// RequireMainThread, or inside a function that requires it. A call from
// code that holds it not fails every clang build (-Werror=thread-safety),
// as a lock's annotations do.
#pragma once

#include "base/ThreadSafety.h"

namespace korimo {

// The main thread's role: no state, one object (MainThreadRole), named by
// the annotations.
class KORIMO_CAPABILITY("main thread") TMainThreadRole {};
extern TMainThreadRole MainThreadRole;

// Tests call main-thread operations from their own main thread (registered
// by tests/main_thread.cpp) without naming the role; their targets define
// KORIMO_MAIN_THREAD_UNCHECKED, which leaves this capability out of their
// analysis (the locks' stay). The program's libraries never define it.
#if defined(KORIMO_MAIN_THREAD_UNCHECKED)
#define KORIMO_MAIN_THREAD_ONLY
#else
#define KORIMO_MAIN_THREAD_ONLY KORIMO_REQUIRES(::korimo::MainThreadRole)
#endif

// Makes the calling thread the main thread: the program at start, or a
// test before it calls main-thread operations.
void RegisterMainThread();
// True on the registered main thread; false elsewhere and while none is
// registered.
bool IsMainThread();
bool MainThreadRegistered();
// Ends the process with a message naming `what` unless called on the
// registered main thread. With none registered it fails too: a contract
// that nobody can check is a fault of the program's start-up. Code after
// it holds the main thread's role.
void RequireMainThread(const char* what) KORIMO_ASSERT_CAPABILITY(MainThreadRole);

}  // namespace korimo
