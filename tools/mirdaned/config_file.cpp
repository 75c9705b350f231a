#include "config_file.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "access_token.h"
#include "common/duration.h"
#include "common/nearest_word.h"
#include "secret_file.h"

#if MIRDANED_TOML
#include <toml++/toml.h>
#endif

namespace mirdane::daemon {

std::string configLocation(const std::string& path, int line, const std::string& key) {
  std::string location = path + ":" + std::to_string(line);
  return key.empty() ? location : location + ": " + key;
}

bool configFileAvailable() { return MIRDANED_TOML != 0; }

#if !MIRDANED_TOML

ConfigFile readConfigFile(const std::string&, const std::map<std::string, OptionKind>&) {
  throw ConfigError(
      "this mirdaned was built without toml++ (the Debian package libtomlplusplus-dev): it "
      "cannot read a configuration file");
}

#else

namespace {

constexpr std::chrono::milliseconds kMaxOnLeast{1};
constexpr std::chrono::milliseconds kMaxOnMost{7LL * 24 * 3'600'000};
constexpr std::chrono::milliseconds kDeadTimeMost{10'000};

int lineOf(const toml::source_region& region) { return static_cast<int>(region.begin.line); }

// A key as it stands in a dotted path: bare when it may be written bare, else quoted.
std::string keyText(std::string_view key) {
  const bool bare = !key.empty() && std::all_of(key.begin(), key.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
  if (bare) return std::string(key);
  std::string quoted = "\"";
  for (const char c : key) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// What a value is, for a person: "a string", "a whole number", ...
std::string typeWord(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "a whole number";
    case toml::node_type::floating_point:
      return "a decimal number";
    case toml::node_type::boolean:
      return "true or false";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::table:
      return "a table";
    default:
      return "a date or time";
  }
}

std::string nameRule() {
  return "a letter first, then letters, digits, '-' and '_', at most 64 characters";
}

// Where a key was written.
struct Place {
  int line = 0;
  std::string key;
};

class Reader {
 public:
  Reader(std::string path, const std::map<std::string, OptionKind>& options, ConfigFile& file)
      : path_(std::move(path)), options_(options), file_(file) {}

  void read(const toml::table& root) {
    const toml::node* boards = nullptr;
    const toml::node* interlocks = nullptr;
    const toml::node* tokens = nullptr;
    for (auto&& [key, node] : root) {
      const std::string name(key.str());
      if (name == "boards") {
        boards = &node;
      } else if (name == "interlock") {
        interlocks = &node;
      } else if (name == "token") {
        tokens = &node;
      } else {
        option(name, lineOf(key.source()), node);
      }
    }
    if (boards != nullptr) readBoards(*boards);
    if (interlocks != nullptr) readInterlocks(*interlocks);
    if (tokens != nullptr) readTokens(*tokens);
  }

 private:
  [[noreturn]] void fail(int line, const std::string& key, const std::string& what) const {
    throw ConfigError(configLocation(path_, line, key) + ": " + what);
  }
  [[noreturn]] void fail(const toml::node& node, const std::string& key,
                         const std::string& what) const {
    fail(lineOf(node.source()), key, what);
  }
  [[noreturn]] void wrongType(const toml::node& node, const std::string& key,
                              const std::string& expected) const {
    fail(node, key, expected + " is expected here, not " + typeWord(node));
  }
  [[noreturn]] void unknownKey(int line, const std::string& key, const std::string& word,
                               const std::vector<std::string>& known) const {
    const std::string nearest = common::nearestWord(word, known);
    std::string message = "unknown key " + word;
    if (!nearest.empty()) message += "; did you mean " + nearest + "?";
    fail(line, key, message);
  }

  // Two keys that say the same thing: the later one is refused, naming the earlier (a table's
  // keys are read in their order, not the file's).
  [[noreturn]] void twice(Place first, Place second, const std::string& what,
                          const std::string& rule = "") const {
    if (second.line < first.line) std::swap(first, second);
    fail(second.line, second.key,
         what + " is given twice (also as " + first.key + " at line " + std::to_string(first.line) +
             ")" + rule);
  }

  const toml::table& table(const toml::node& node, const std::string& key) const {
    if (!node.is_table()) wrongType(node, key, "a table");
    return *node.as_table();
  }
  std::string text(const toml::node& node, const std::string& key) const {
    if (!node.is_string()) wrongType(node, key, "a string");
    return node.as_string()->get();
  }
  bool boolean(const toml::node& node, const std::string& key) const {
    if (!node.is_boolean()) wrongType(node, key, "true or false");
    return node.as_boolean()->get();
  }
  // One of `words`, or the refusal naming them all.
  std::string word(const toml::node& node, const std::string& key,
                   const std::vector<std::string>& words) const {
    const std::string value = text(node, key);
    if (std::find(words.begin(), words.end(), value) != words.end()) return value;
    std::string list;
    for (const std::string& each : words) list += (list.empty() ? "" : ", ") + each;
    std::string message = "'" + value + "' is not one of " + list;
    const std::string nearest = common::nearestWord(value, words);
    if (!nearest.empty()) message += "; did you mean " + nearest + "?";
    fail(node, key, message);
  }
  std::chrono::milliseconds duration(const toml::node& node, const std::string& key,
                                     std::chrono::milliseconds least,
                                     std::chrono::milliseconds most) const {
    if (!node.is_string()) wrongType(node, key, "a duration string (e.g. \"2h\", \"500ms\")");
    try {
      return common::parseDuration("", node.as_string()->get(),
                                   {least, most, common::BareNumber::refused});
    } catch (const common::InvalidValue& error) {
      fail(node, key, error.what());
    }
  }

  void option(const std::string& name, int line, const toml::node& node) {
    std::string longName = name;
    std::replace(longName.begin(), longName.end(), '_', '-');
    const auto found = options_.find(longName);
    if (found == options_.end()) {
      std::vector<std::string> known = {"boards", "interlock", "token"};
      for (const auto& [each, kind] : options_) {
        if (kind != OptionKind::commandLineOnly) known.push_back(each);
      }
      unknownKey(line, name, longName, known);
    }
    if (found->second == OptionKind::commandLineOnly) {
      fail(line, name, "--" + longName + " stands on the command line only");
    }
    const auto [earlier, added] = optionLines_.emplace(longName, Place{line, name});
    if (!added) twice(earlier->second, Place{line, name}, "--" + longName);
    // "--name=value", so that a value starting with '-' is not taken for an option.
    FileOption set{name, line, "--" + longName, {}};
    if (found->second == OptionKind::flag) {
      if (boolean(node, name)) set.words.push_back(set.option);
    } else if (node.is_string()) {
      set.words.push_back(set.option + "=" + node.as_string()->get());
    } else if (node.is_integer()) {
      set.words.push_back(set.option + "=" + std::to_string(node.as_integer()->get()));
    } else {
      wrongType(node, name, "a string or a whole number");
    }
    if (!set.words.empty()) file_.options.push_back(std::move(set));
  }

  void name(const toml::node& node, const std::string& key, std::string& into) {
    const std::string value = text(node, key);
    if (!validName(value)) fail(node, key, "'" + value + "' is not a name: " + nameRule());
    const auto [earlier, added] = names_.emplace(value, Place{lineOf(node.source()), key});
    if (!added) {
      twice(earlier->second, Place{lineOf(node.source()), key}, "the name " + value,
            "; names are unique across boards and outputs");
    }
    into = value;
  }

  void readBoards(const toml::node& node) {
    const toml::table& boards = table(node, "boards");
    std::array<std::optional<Place>, 10> seen;
    for (auto&& [addressKey, boardNode] : boards) {
      const std::string key = "boards." + keyText(addressKey.str());
      const int keyLine = lineOf(addressKey.source());
      BoardAddress address;
      try {
        address = common::parseBoardAddress(std::string(addressKey.str()));
      } catch (const common::InvalidValue& error) {
        fail(keyLine, key, error.what());
      }
      auto& place = seen[common::boardIndex(address)];
      if (place) twice(*place, Place{keyLine, key}, "board " + common::addressText(address));
      place = Place{keyLine, key};
      readBoard(address, key, table(boardNode, key));
    }
  }

  void readBoard(const BoardAddress& address, const std::string& key, const toml::table& board) {
    BoardRules& rules = file_.rules.boards[common::boardIndex(address)];
    for (auto&& [itemKey, item] : board) {
      const std::string itemName(itemKey.str());
      const std::string itemPath = key + "." + keyText(itemName);
      if (itemName == "name") {
        name(item, itemPath, rules.name);
      } else if (itemName == "outputs") {
        readOutputs(address, itemPath, table(item, itemPath), rules);
      } else {
        unknownKey(lineOf(itemKey.source()), itemPath, itemName, {"name", "outputs"});
      }
    }
  }

  std::string outputRange(const BoardAddress& address) const {
    const int outputs = common::outputsOf(address.series);
    return "board " + common::addressText(address) + " has " + std::to_string(outputs) +
           " outputs (1-" + std::to_string(outputs) + ")";
  }

  // "3" -> 3, or the refusal naming the board's range.
  int outputNumber(const BoardAddress& address, const std::string& text, int line,
                   const std::string& key) const {
    const bool digits =
        !text.empty() && text.size() <= 3 &&
        std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    const int number = digits ? std::stoi(text) : 0;
    if (!digits) fail(line, key, "'" + text + "' is not an output number: " + outputRange(address));
    if (number < 1 || number > common::outputsOf(address.series)) {
      fail(line, key, outputRange(address));
    }
    return number;
  }

  void readOutputs(const BoardAddress& address, const std::string& key, const toml::table& outputs,
                   BoardRules& rules) {
    std::array<std::optional<Place>, 9> seen;
    for (auto&& [numberKey, outputNode] : outputs) {
      const std::string outputPath = key + "." + keyText(numberKey.str());
      const int keyLine = lineOf(numberKey.source());
      const int number = outputNumber(address, std::string(numberKey.str()), keyLine, outputPath);
      auto& place = seen[static_cast<std::size_t>(number - 1)];
      if (place) {
        twice(*place, Place{keyLine, outputPath},
              "output " + std::to_string(number) + " of board " + common::addressText(address));
      }
      place = Place{keyLine, outputPath};
      OutputRules& output = rules.outputs[static_cast<std::size_t>(number - 1)];
      for (auto&& [itemKey, item] : table(outputNode, outputPath)) {
        const std::string itemName(itemKey.str());
        const std::string itemPath = outputPath + "." + keyText(itemName);
        if (itemName == "name") {
          name(item, itemPath, output.name);
        } else if (itemName == "max_on") {
          output.maxOn = duration(item, itemPath, kMaxOnLeast, kMaxOnMost);
        } else if (itemName == "start") {
          const std::string start = word(item, itemPath, {"keep", "off", "on", "restore"});
          output.start = start == "off"       ? StartState::off
                         : start == "on"      ? StartState::on
                         : start == "restore" ? StartState::restore
                                              : StartState::keep;
        } else if (itemName == "stop") {
          output.stop =
              word(item, itemPath, {"keep", "off"}) == "off" ? StopState::off : StopState::keep;
        } else if (itemName == "locked") {
          output.locked = boolean(item, itemPath);
        } else {
          unknownKey(lineOf(itemKey.source()), itemPath, itemName,
                     {"name", "max_on", "start", "stop", "locked"});
        }
      }
    }
  }

  // "0:1/2" or an output's name.
  OutputRef outputRef(const toml::node& node, const std::string& key) const {
    const std::string value = text(node, key);
    const std::size_t slash = value.find('/');
    if (slash == std::string::npos) {
      if (const auto named = file_.rules.outputNamed(value)) return *named;
      if (file_.rules.boardNamed(value)) {
        fail(node, key, value + " names a board, not an output (give BOARD/OUTPUT, e.g. 0:1/2)");
      }
      fail(node, key,
           "no output is named " + value + " (give an output's name or BOARD/OUTPUT, e.g. 0:1/2)");
    }
    BoardAddress address;
    try {
      address = common::parseBoardAddress(value.substr(0, slash));
    } catch (const common::InvalidValue& error) {
      fail(node, key, value + ": " + error.what());
    }
    return {address, outputNumber(address, value.substr(slash + 1), lineOf(node.source()), key)};
  }

  std::string refText(const OutputRef& ref) const {
    const std::string& outputName = file_.rules.output(ref).name;
    return outputRefText(ref) + (outputName.empty() ? "" : " (" + outputName + ")");
  }

  // The outputs an array names, each once.
  std::vector<OutputRef> outputRefs(const toml::node& node, const std::string& key) const {
    if (!node.is_array())
      wrongType(node, key, "an array of outputs (e.g. [\"0:1/1\", \"heater\"])");
    std::vector<OutputRef> refs;
    std::size_t index = 0;
    for (const toml::node& item : *node.as_array()) {
      const std::string itemKey = key + "[" + std::to_string(index++) + "]";
      const OutputRef ref = outputRef(item, itemKey);
      if (std::find(refs.begin(), refs.end(), ref) != refs.end()) {
        fail(item, itemKey, refText(ref) + " is named twice");
      }
      refs.push_back(ref);
    }
    return refs;
  }

  // An array of tables ([[NAME]]), each with its path "NAME[i]".
  template <typename Each>
  void eachTable(const toml::node& node, const std::string& name, Each each) {
    if (!node.is_array()) wrongType(node, name, "an array of tables ([[" + name + "]])");
    std::size_t index = 0;
    for (const toml::node& item : *node.as_array()) {
      const std::string key = name + "[" + std::to_string(index++) + "]";
      each(key, item, table(item, key));
    }
  }

  void readInterlocks(const toml::node& node) {
    eachTable(
        node, "interlock",
        [&](const std::string& key, const toml::node& at, const toml::table& group) {
          Interlock interlock;
          const toml::node* outputs = nullptr;
          const toml::node* deadTime = nullptr;
          for (auto&& [itemKey, item] : group) {
            const std::string itemName(itemKey.str());
            const std::string itemPath = key + "." + itemName;
            if (itemName == "outputs") {
              interlock.outputs = outputRefs(item, itemPath);
              outputs = &item;
            } else if (itemName == "mode") {
              interlock.mode = word(item, itemPath, {"refuse", "break-before-make"}) == "refuse"
                                   ? InterlockMode::refuse
                                   : InterlockMode::breakBeforeMake;
            } else if (itemName == "dead_time") {
              interlock.deadTime =
                  duration(item, itemPath, std::chrono::milliseconds(0), kDeadTimeMost);
              deadTime = &item;
              file_.deadTimes.push_back(DeadTimeAt{
                  configLocation(path_, lineOf(item.source()), itemPath), interlock.deadTime});
            } else {
              unknownKey(lineOf(itemKey.source()), itemPath, itemName,
                         {"outputs", "mode", "dead_time"});
            }
          }
          if (outputs == nullptr) {
            fail(at, key,
                 "outputs is missing: an interlock names two or more outputs of one board "
                 "(e.g. outputs = [\"0:1/1\", \"0:1/2\"])");
          }
          const std::string outputsKey = key + ".outputs";
          if (interlock.outputs.size() < 2) {
            fail(*outputs, outputsKey,
                 "an interlock names two or more outputs, this one " +
                     std::to_string(interlock.outputs.size()));
          }
          for (const OutputRef& ref : interlock.outputs) {
            if (ref.board == interlock.outputs.front().board) continue;
            fail(*outputs, outputsKey,
                 refText(interlock.outputs.front()) + " and " + refText(ref) +
                     " are on different boards: an interlock's outputs are of one board (one "
                     "board's calls are ordered, several boards' are not)");
          }
          if (deadTime != nullptr && interlock.mode != InterlockMode::breakBeforeMake) {
            fail(*deadTime, key + ".dead_time",
                 "dead_time is the pause of mode = \"break-before-make\"; this interlock's mode is "
                 "refuse");
          }
          const OutputRef* startsOn = nullptr;
          for (const OutputRef& ref : interlock.outputs) {
            if (file_.rules.output(ref).start != StartState::on) continue;
            if (startsOn != nullptr) {
              fail(*outputs, outputsKey,
                   refText(*startsOn) + " and " + refText(ref) +
                       " both have start = \"on\"; at most one output of an interlock is on");
            }
            startsOn = &ref;
          }
          file_.rules.interlocks.push_back(std::move(interlock));
        });
  }

  void readTokens(const toml::node& node) {
    std::map<std::string, int> names;
    eachTable(
        node, "token", [&](const std::string& key, const toml::node& at, const toml::table& entry) {
          TokenRule token;
          const toml::node* fileNode = nullptr;
          const toml::node* outputs = nullptr;
          for (auto&& [itemKey, item] : entry) {
            const std::string itemName(itemKey.str());
            const std::string itemPath = key + "." + itemName;
            if (itemName == "name") {
              token.name = text(item, itemPath);
              if (!validName(token.name)) {
                fail(item, itemPath, "'" + token.name + "' is not a name: " + nameRule());
              }
              const auto [earlier, added] = names.emplace(token.name, lineOf(item.source()));
              if (!added) {
                fail(item, itemPath,
                     "the token name " + token.name + " is given twice (also at line " +
                         std::to_string(earlier->second) + ")");
              }
            } else if (itemName == "file") {
              token.file = text(item, itemPath);
              fileNode = &item;
            } else if (itemName == "role") {
              token.role =
                  word(item, itemPath, {"read", "operate"}) == "read" ? Role::read : Role::operate;
            } else if (itemName == "outputs") {
              token.outputs = outputRefs(item, itemPath);
              outputs = &item;
            } else {
              unknownKey(lineOf(itemKey.source()), itemPath, itemName,
                         {"name", "file", "role", "outputs"});
            }
          }
          if (token.name.empty()) fail(at, key, "name is missing: a token has a name for the log");
          if (fileNode == nullptr) fail(at, key, "file is missing: the file holding the token");
          if (outputs != nullptr && token.role == Role::read) {
            fail(*outputs, key + ".outputs",
                 "a read token switches nothing: outputs limits an operate token");
          }
          // A relative path is the configuration file's neighbour, wherever the daemon runs.
          const std::filesystem::path given(token.file);
          if (given.is_relative()) {
            token.file = (std::filesystem::path(path_).parent_path() / given).string();
          }
          try {
            AccessToken probe(token.file);
          } catch (const std::exception& error) {
            fail(*fileNode, key + ".file", error.what());
          }
          file_.tokens.push_back(std::move(token));
        });
  }

  std::string path_;
  const std::map<std::string, OptionKind>& options_;
  ConfigFile& file_;
  std::map<std::string, Place> optionLines_;
  std::map<std::string, Place> names_;
};

}  // namespace

ConfigFile readConfigFile(const std::string& path,
                          const std::map<std::string, OptionKind>& options) {
  ConfigFile file;
  FileContent content;
  try {
    content = readSecretFile("the configuration file", path, kConfigFileLimit, false);
  } catch (const SecretFileError& error) {
    throw ConfigError(error.what());
  }
  if (!content.warning.empty()) file.warnings.push_back(content.warning);
  toml::table root;
  try {
    root = toml::parse(content.bytes, path);
  } catch (const toml::parse_error& error) {
    throw ConfigError(configLocation(path, lineOf(error.source()), "") + ": " +
                      std::string(error.description()));
  }
  Reader(path, options, file).read(root);
  return file;
}

#endif

}  // namespace mirdane::daemon
