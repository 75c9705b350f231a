// mirdaned's configuration file (--config FILE): TOML, holding any command-line option under its
// long name (`listen = "127.0.0.1:8080"`, `poll = "500ms"`, `simulate = true`; '_' may stand for
// '-') and the relay rules: names, start and stop states, longest on-times and locks per output
// (`[boards."0:1".outputs.1]`), interlock groups (`[[interlock]]`) and tokens with roles
// (`[[token]]`). Whatever is wrong with a file stops its reading with one message naming the file,
// the line and the key: `mirdaned.toml:14: boards."0:1".outputs.7: board 0:1 has 5 outputs (1-5)`.
#pragma once

#include <chrono>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "relay_rules.h"

namespace mirdane::daemon {

class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the command line takes an option, which says what its value in the file may be.
enum class OptionKind {
  flag,             // true or false
  value,            // a string or a whole number, as its text would stand on the command line
  commandLineOnly,  // refused in the file (--config itself, --help)
};

// One option the file sets, as the words the command line would give it: {"--poll=500ms"},
// {"--simulate"}. A flag set to false gives none (it is off unless the command line says more).
struct FileOption {
  std::string key;  // as written in the file ("max_connections")
  int line = 0;
  std::string option;  // "--max-connections"
  std::vector<std::string> words;
};

// Where the file sets an interlock's dead time, to check it against the command's deadline
// (--board-timeout) once the options are known.
struct DeadTimeAt {
  std::string location;  // "PATH:LINE: interlock[0].dead_time"
  std::chrono::milliseconds deadTime{0};
};

struct ConfigFile {
  std::vector<FileOption> options;  // in the order of their names
  RelayRules rules;
  std::vector<DeadTimeAt> deadTimes;
  std::vector<TokenRule> tokens;      // each file read once already, so a bad one is refused here
  std::vector<std::string> warnings;  // for the log (a file others may change)
};

// True when mirdaned was built with toml++ (Debian's libtomlplusplus-dev).
bool configFileAvailable();

// Caps what is read: a configuration file is a few pages.
constexpr std::size_t kConfigFileLimit = 1024 * 1024;

// Reads and checks `path`. `options` are the command line's long names ("max-connections") and
// how each is taken. Throws ConfigError with "PATH:LINE: KEY: what is wrong" (PATH as given);
// a file that cannot be read, or does not parse as TOML, is named without a key.
ConfigFile readConfigFile(const std::string& path,
                          const std::map<std::string, OptionKind>& options);

// "PATH:LINE: KEY".
std::string configLocation(const std::string& path, int line, const std::string& key);

}  // namespace mirdane::daemon
