// A guard for the processes a test program starts that also runs when the
// program cannot run its own: after an abort (the hang guard of run_async),
// a crash, or the kill of ctest's time-out. Destructors and TearDown end what
// a test started when it finishes; this ends what is left when they never run.
//
//   testing::arm_reaper();   // before the first process is started
//
// The first call marks the program: it sets ZORVANE_TEST_REAPER=<token> in
// its own environment, which every program it executes inherits, and those
// programs' children after them (a service manager's stand-in, the agent it
// starts, the agent's services), whatever session or process group they
// move to. It also starts a watcher process outside the program's process
// tree (so a time-out's kill of the tree does not reach it) that holds the
// read end of a pipe whose only write end is the program's, close-on-exec.
// When the program ends in any way the pipe reads end-of-file; the watcher
// then sends SIGKILL to every process of the machine whose initial
// environment holds the mark, again until a scan finds none (or after 100
// rounds), and exits. It touches nothing else: the token is new per program.
//
// Not covered: a child made by fork() alone (no exec) keeps the environment
// of the program's start, without the mark; and a program that clears its
// environment. Later calls do nothing, and so does a call in the first
// process of a process namespace, whose end the kernel makes the end of
// every process in it. Thread-safe.
#pragma once

namespace zorvane::testing {

void arm_reaper();

// The environment variable that carries the mark.
inline constexpr const char* kReaperVariable = "ZORVANE_TEST_REAPER";

}  // namespace zorvane::testing
