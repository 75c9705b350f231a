// The files the daemon reads secrets from and its instance lock, on files made in a folder of the
// test's own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "instance_lock.h"
#include "secret_file.h"
#include "test_folder.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace mirdane::daemon {
namespace {

using Folder = TestFolder;

using SecretFile = Folder;
using InstanceLockFile = Folder;

// The cap is inclusive: 100 bytes pass a cap of 100, and 101 are refused outright rather than cut
// to fit.
TEST_F(SecretFile, TheCapIsTheMostRead) {
  const std::string full = write("full", std::string(100, 'x'));
  EXPECT_EQ(readSecretFile("the token file", full, 100, true).bytes, std::string(100, 'x'));
  const std::string over = write("over", std::string(101, 'x'));
  try {
    readSecretFile("the token file", over, 100, true);
    FAIL() << "a file over the cap was read";
  } catch (const SecretFileError& error) {
    EXPECT_EQ(std::string(error.what()),
              "the token file " + over + " is larger than 100 bytes, the most read from it");
  }
  EXPECT_EQ(sizeText(kSecretFileLimit), "64 KiB");
  EXPECT_EQ(sizeText(kPemFileLimit), "1 MiB");
}

TEST_F(SecretFile, AMissingFileIsNamed) {
  const std::string missing = (folder_ / "missing").string();
  try {
    readSecretFile("the TLS key", missing, 100, true);
    FAIL() << "a missing file was read";
  } catch (const SecretFileError& error) {
    // Searching backwards from position 0 can match only at the very start, so this checks a
    // prefix. The reason after the colon is left open.
    EXPECT_EQ(std::string(error.what()).rfind("the TLS key " + missing + " cannot be read: ", 0),
              0u)
        << error.what();
  }
}

#if !defined(_WIN32)
// For a secret, read or write permission for group or others brings a warning; for other files
// only write permission does. So 0644 is fine for a certificate-like file but 0640 is too open for
// a secret. Execute bits alone, as in 0711, do not count.
TEST_F(SecretFile, AccessByOthersIsWarnedAbout) {
  const struct {
    mode_t mode;
    bool secret;
    const char* warning;  // after "the file PATH "; "" for none
  } cases[] = {
      {0600, true, ""},
      {0400, true, ""},
      {0711, true, ""},
      {0640, true, "has mode 0640: other users may read or change it (chmod go= it)"},
      {0604, true, "has mode 0604: other users may read or change it (chmod go= it)"},
      {0620, true, "has mode 0620: other users may read or change it (chmod go= it)"},
      {0644, false, ""},
      {0664, false, "has mode 0664: other users may change it (chmod go-w it)"},
      {0646, false, "has mode 0646: other users may change it (chmod go-w it)"},
  };
  const std::string path = write("file", "secret-words");
  for (const auto& c : cases) {
    // Sets the exact mode on the one file, unaffected by the umask. Each mode in the table keeps
    // the owner's read bit, so the read succeeds and a warning never withholds the content.
    chmod(path.c_str(), c.mode);
    const FileContent content = readSecretFile("the file", path, 100, c.secret);
    EXPECT_EQ(content.bytes, "secret-words");
    EXPECT_EQ(content.warning, *c.warning ? "the file " + path + " " + c.warning : "")
        << std::oct << c.mode;
  }
}

TEST_F(InstanceLockFile, ASecondLockOnTheSameFileNamesTheHoldersPid) {
  const std::filesystem::path file = folder_ / "sim-state.lock";
  {
    // Both locks are taken in this one process, so the lock has to conflict even there. One owned
    // by the process as a whole, as POSIX fcntl record locks are, would let the second through.
    const InstanceLock first(file);
    std::ifstream in(file);
    std::string pid;
    std::getline(in, pid);
    EXPECT_EQ(pid, std::to_string(getpid()));
    try {
      const InstanceLock second(file);
      FAIL() << "a second lock was taken";
    } catch (const InstanceLockError& error) {
      EXPECT_EQ(std::string(error.what()), "another mirdaned (PID " + std::to_string(getpid()) +
                                               ") already serves these boards (lock " +
                                               file.string() + "); stop it first");
    }
  }
  // Released with the first: the file stays and is taken again.
  EXPECT_TRUE(std::filesystem::exists(file));
  // A leftover file, still holding the old PID, does not block a new start: what counts is the
  // lock held on it, not its existence.
  EXPECT_NO_THROW(InstanceLock{file});
}

TEST(InstanceLockPath, SimulatedBoardsLockBesideTheirStateFile) {
  const char* before = std::getenv("MIRDANE_SIM_STATE");
  // Copied because setenv may invalidate the text getenv returned. From here on the pointer serves
  // only to tell whether the variable was set.
  const std::string kept = before ? before : "";
  setenv("MIRDANE_SIM_STATE", "/some/folder/sim-state", 1);
  EXPECT_EQ(instanceLockPath(true), std::filesystem::path("/some/folder/sim-state.lock"));
  setenv("MIRDANE_SIM_STATE", "", 1);
  EXPECT_EQ(instanceLockPath(true), std::nullopt);  // states of this run alone
  // A variable that was unset is removed again rather than set to empty, so later tests in this
  // process find the environment as it was. The checks above are EXPECTs, which do not return
  // early and skip this.
  if (before) {
    setenv("MIRDANE_SIM_STATE", kept.c_str(), 1);
  } else {
    unsetenv("MIRDANE_SIM_STATE");
  }
}
#endif

// Only a number at the very start is taken. The last text contains a 2, but behind other
// characters, so the PID is unknown and none of the file's control characters reach the message.
TEST(InstanceLockMessage, ThePidIsTheFilesFirstNumber) {
  EXPECT_EQ(lockHeldMessage("1234\n", "/run/mirdaned/mirdaned.lock"),
            "another mirdaned (PID 1234) already serves these boards (lock "
            "/run/mirdaned/mirdaned.lock); stop it first");
  EXPECT_EQ(lockHeldMessage("", "L"),
            "another mirdaned (PID unknown) already serves these boards (lock L); stop it first");
  EXPECT_EQ(lockHeldMessage("\x1b[2J", "L"),
            "another mirdaned (PID unknown) already serves these boards (lock L); stop it first");
}

}  // namespace
}  // namespace mirdane::daemon
