#pragma once
// Console interrupts: SIGINT, SIGTERM and SIGHUP taken by one signal-waiting thread instead of their
// default actions, so that the steps to run on an interrupt run on an ordinary thread.
#include <expected>
#include <functional>

#include "platform/error.h"

namespace palvenor::platform {

// Blocks the three signals in the calling thread (threads started after this call inherit the
// block) and starts a detached thread that waits for the first of them and then runs
// `on_interrupt` once. Call it before starting the threads whose work an interrupt ends. When the
// wait itself fails, the thread runs `on_wait_failed` instead and the process goes on without an
// interrupt handler. Fails when the thread cannot be started.
std::expected<void, Error> start_interrupt_thread(std::function<void()> on_interrupt,
                                                  std::function<void()> on_wait_failed);

}  // namespace palvenor::platform

namespace palvenor::platform {

// Makes a write to a pipe whose reader has gone fail with an error instead of ending the process.
void ignore_broken_pipe();

}  // namespace palvenor::platform
