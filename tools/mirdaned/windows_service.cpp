#include "windows_service.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>

#include "log_line.h"

namespace mirdane::daemon {

namespace {

// The log is moved aside at start once it has grown past this: one old file is kept, so the two
// never take more than about twice this much.
constexpr long long logLimitBytes = 8LL * 1024 * 1024;

// The service's name is the one given to `sc create`; a process of its own ignores the one here.
wchar_t serviceName[] = L"mirdaned";

struct Service {
  int argc = 0;
  char** argv = nullptr;
  int (*daemon)(int, char**) = nullptr;
  int exitStatus = 0;
  std::mutex mutex;  // guards status and handle: the manager's thread and the daemon's report
  SERVICE_STATUS_HANDLE handle = nullptr;
  SERVICE_STATUS status{};
  bool stopRequested = false;
  bool daemonEnded = false;  // from then on nothing catches SIGTERM: it would end the process
};

Service service;

// With the mutex held.
void report(DWORD state, DWORD waitHintMs = 0) {
  service.status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  service.status.dwCurrentState = state;
  // Stop requests are taken only once the daemon listens: before, nothing would catch them.
  service.status.dwControlsAccepted =
      state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  service.status.dwWaitHint = waitHintMs;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  service.status.dwCheckPoint = pending ? service.status.dwCheckPoint + 1 : 0;
  if (service.handle != nullptr) SetServiceStatus(service.handle, &service.status);
}

std::wstring besideProgram(const wchar_t* name) {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return name;  // the working directory, then
  std::wstring folder(path, length);
  folder.erase(folder.find_last_of(L"\\/") + 1);
  return folder + name;
}

// Points stream (descriptor number) at the log file; false if it could not.
bool reopen(const std::wstring& log, std::FILE* stream, int number) {
  if (_wfreopen(log.c_str(), L"a", stream) != nullptr) return true;
#if defined(_UCRT)
  (void)number;
  return false;
#else
  // A service starts with no standard handles, and Wine's msvcrt then leaves the stream without
  // a descriptor, which it will not reopen: give it one.
  const int descriptor =
      _wopen(log.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_TEXT, _S_IREAD | _S_IWRITE);
  if (descriptor < 0) return false;
  const bool moved = _dup2(descriptor, number) == 0;
  _close(descriptor);
  if (!moved) return false;
  stream->_file = number;
  stream->_flag = _IOWRT;
  return true;
#endif
}

// stderr and stdout (the daemon's log and any help text) to mirdaned.log beside the program: a
// service has no console.
void logToFile() {
  const std::wstring log = besideProgram(L"mirdaned.log");
  WIN32_FILE_ATTRIBUTE_DATA attributes;
  if (GetFileAttributesExW(log.c_str(), GetFileExInfoStandard, &attributes) != 0) {
    const long long size =
        (static_cast<long long>(attributes.nFileSizeHigh) << 32) | attributes.nFileSizeLow;
    if (size > logLimitBytes) {
      MoveFileExW(log.c_str(), besideProgram(L"mirdaned.old.log").c_str(),
                  MOVEFILE_REPLACE_EXISTING);
    }
  }
  // Without a log the service still runs.
  reopen(log, stderr, 2);
  reopen(log, stdout, 1);
}

DWORD WINAPI control(DWORD request, DWORD, void*, void*) {
  switch (request) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN: {
      {
        const std::lock_guard<std::mutex> lock(service.mutex);
        if (service.stopRequested || service.daemonEnded) return NO_ERROR;
        service.stopRequested = true;
        report(SERVICE_STOP_PENDING, 30000);
      }
      logLine(Severity::info, request == SERVICE_CONTROL_STOP
                                  ? "the service control manager asks the service to stop"
                                  : "Windows is shutting down");
      // The daemon's own stop: SIGTERM is caught by its loop from before it listens (and this
      // request is taken only from then on), as on Linux.
      std::raise(SIGTERM);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
  {
    const std::lock_guard<std::mutex> lock(service.mutex);
    service.handle = RegisterServiceCtrlHandlerExW(serviceName, control, nullptr);
    if (service.handle == nullptr) return;
    // Opening the boards at start can take a few seconds per board that does not answer.
    report(SERVICE_START_PENDING, 60000);
  }
  logToFile();
  int status = 1;
  try {
    status = service.daemon(service.argc, service.argv);
  } catch (const std::exception& failure) {
    logLine(Severity::error, failure.what());
  }
  std::fflush(stderr);
  const std::lock_guard<std::mutex> lock(service.mutex);
  service.daemonEnded = true;
  service.exitStatus = status;
  service.status.dwWin32ExitCode = status == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
  service.status.dwServiceSpecificExitCode = static_cast<DWORD>(status);
  report(SERVICE_STOPPED);
}

}  // namespace

bool windowsServiceRequested(int& argc, char** argv) {
  char** const end = argv + argc;
  char** const found = std::find_if(
      argv + 1, end, [](const char* word) { return std::strcmp(word, "--service") == 0; });
  if (found == end) return false;
  std::copy(found + 1, end + 1, found);  // argv[argc] is the null pointer
  --argc;
  return true;
}

int runAsWindowsService(int argc, char** argv, int (*daemon)(int, char**)) {
  service.argc = argc;
  service.argv = argv;
  service.daemon = daemon;
  SERVICE_TABLE_ENTRYW table[] = {{serviceName, serviceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table) == 0) {
    const DWORD error = GetLastError();
    if (error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::cerr << "mirdaned: --service is for the service control manager, which starts "
                   "mirdaned.exe once it is registered with sc create; run from a prompt, leave "
                   "--service out\n";
    } else {
      std::cerr << "mirdaned: could not reach the service control manager (error " << error
                << ")\n";
    }
    return 2;
  }
  const std::lock_guard<std::mutex> lock(service.mutex);
  return service.exitStatus;
}

void reportServiceRunning() {
  const std::lock_guard<std::mutex> lock(service.mutex);
  if (service.handle != nullptr && !service.stopRequested) report(SERVICE_RUNNING);
}

}  // namespace mirdane::daemon
