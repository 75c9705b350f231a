// mirdaned as a Windows service: `mirdaned.exe --service ...`, registered with `sc create` and
// started by the service control manager. The daemon runs as it would in a console, with three
// differences: its log goes to mirdaned.log beside mirdaned.exe (the previous one kept as
// mirdaned.old.log once it has grown past a few megabytes), it tells the service control manager
// once it is listening, and the manager's stop or shutdown request ends it as Ctrl-C does
// (requests in flight answered, pulsing outputs switched off, every board closed).
#pragma once

namespace mirdane::daemon {

// Whether --service is on the command line; removes it, so the daemon sees the rest.
bool windowsServiceRequested(int& argc, char** argv);

// Runs daemon(argc, argv) under the service control manager and returns its exit status, or 2
// with a message when the program was not started by the service control manager.
int runAsWindowsService(int argc, char** argv, int (*daemon)(int, char**));

// Tells the service control manager the daemon is listening, and from then on takes its stop
// requests; nothing when not run as a service.
void reportServiceRunning();

}  // namespace mirdane::daemon
