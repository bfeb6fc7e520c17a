#pragma once
// Console interrupts: SIGINT, SIGTERM and SIGHUP taken from their default actions by handlers that
// only wake one waiting thread, so that the steps to run on an interrupt run on an ordinary thread,
// whichever thread of the process (a library's own included) the system hands the signal to.
#include <expected>
#include <functional>

#include "platform/error.h"

namespace palvenor::platform {

// Takes the three signals for the rest of the process: each one that was not ignored when the
// process started gets a handler that only notes it for the interrupt thread, so that one arriving
// before that thread starts waits for it. A signal ignored at the start stays ignored. Also
// unblocks them in the calling thread, so that some thread takes them. Call it first thing in a
// process that takes interrupts; later calls answer the first call's result.
std::expected<void, Error> take_interrupts();

// Takes the interrupts (take_interrupts) and starts a detached thread that waits for the first of
// them, also one that arrived before this call, and then runs `on_interrupt` once. Once per process.
// When the wait itself fails, the thread runs `on_wait_failed` instead and the process goes on
// without an interrupt handler. Fails when the signals cannot be taken or the thread cannot be
// started.
std::expected<void, Error> start_interrupt_thread(std::function<void()> on_interrupt,
                                                  std::function<void()> on_wait_failed);

}  // namespace palvenor::platform

namespace palvenor::platform {

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace palvenor::platform
