#pragma once

// The requests to end the process: SIGINT and SIGTERM on Linux; Ctrl+C, Ctrl+Break, the
// console closed, log-off and shut-down on Windows. And the signals that must not end the
// process for no good reason.

#include <functional>

class QObject;

namespace platform {

// Calls OnStop once, on Context's thread, when the process is asked to end. False when the
// handler could not be installed.
bool WatchStopRequests(QObject* Context, std::function<void()> OnStop);
// Asks for the end as Ctrl+C or SIGTERM does (the Windows service control manager's stop):
// OnStop runs once, on Context's thread. Any thread.
void RequestStop();
// Says that the work OnStop started is done: on Windows the system ends the process as soon
// as the console handler returns, so the handler waits for this (a few seconds at most).
void StopRequestHandled();
// Installs the stop handlers of WatchStopRequests again, in front of any that a library
// put there since (Firebird's client takes SIGINT and SIGTERM at its first connection).
// Nothing before WatchStopRequests, and nothing on Windows, where handlers form a chain.
void ReclaimStopRequests();

// A write to a socket or pipe whose reader is gone fails instead of ending the process.
void IgnoreBrokenPipe();
// A read lease broken by a writer does not end the process (we only look at the lease).
void IgnoreLeaseBreak();

}  // namespace platform
