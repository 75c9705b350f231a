#include "common/simulated_states.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace mirdane::common {

namespace {

constexpr const char* kStateVariable = "MIRDANE_SIM_STATE";

#if !defined(_WIN32)

// A directory that this user owns and no one else may enter, not reached through a symbolic
// link when `throughLink` is false.
bool isPrivateDirectory(const std::filesystem::path& directory, bool throughLink) {
  struct stat about {};
  const int found =
      throughLink ? stat(directory.c_str(), &about) : lstat(directory.c_str(), &about);
  return found == 0 && S_ISDIR(about.st_mode) && about.st_uid == geteuid() &&
         (about.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

std::optional<std::filesystem::path> absoluteVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

#endif

}  // namespace

std::optional<std::filesystem::path> defaultSimStatePath(std::string& problem) {
#if defined(_WIN32)
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) {
    problem = "the temporary folder could not be found";
    return std::nullopt;
  }
  return std::filesystem::path(std::wstring(folder, length)) / L"mirdane-sim-state";
#else
  // The runtime directory is the session manager's, made for this user alone.
  if (const auto runtime = absoluteVariable("XDG_RUNTIME_DIR")) {
    if (isPrivateDirectory(*runtime, true)) return *runtime / "mirdane-sim-state";
  }
  const std::filesystem::path directory =
      absoluteVariable("TMPDIR").value_or("/tmp") / ("mirdane-" + std::to_string(geteuid()));
  mkdir(directory.c_str(), S_IRWXU);  // already there is fine: checked next
  if (!isPrivateDirectory(directory, false)) {
    problem = directory.string() + " is not a directory of this user's that only this user may use";
    return std::nullopt;
  }
  return directory / "sim-state";
#endif
}

std::string shareSimulatedStates() {
#if defined(_WIN32)
  const std::wstring name(kStateVariable,
                          kStateVariable + std::char_traits<char>::length(kStateVariable));
  SetLastError(ERROR_SUCCESS);
  if (GetEnvironmentVariableW(name.c_str(), nullptr, 0) != 0 ||
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return {};
  }
#else
  if (std::getenv(kStateVariable) != nullptr) return {};
#endif
  std::string problem;
  const auto path = defaultSimStatePath(problem);
  if (!path) return "the simulated boards' states last for this run only: " + problem;
#if defined(_WIN32)
  SetEnvironmentVariableW(name.c_str(), path->c_str());
#else
  setenv(kStateVariable, path->c_str(), 1);
#endif
  return {};
}

}  // namespace mirdane::common
