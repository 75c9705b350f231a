/*
 * Starts a program by fork and exec and hands back its exit status with what it wrote. The
 * argument and environment arrays are built before the fork, so the child has only system calls
 * left to make. Output goes to temporary files rather than pipes, so a child that writes a lot
 * never blocks on a reader; the files are read once the child has ended.
 */
#include "child_program.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace fake_hid {

namespace {

// A file already unlinked, which the child writes and this process reads back.
class CapturedOutput {
 public:
  CapturedOutput() : file_(std::tmpfile()) {
    if (file_ == nullptr) throw std::runtime_error("no temporary file for a child's output");
    // The child gets it as its standard output or error only, not as one more open file.
    fcntl(fileno(file_), F_SETFD, FD_CLOEXEC);
  }
  ~CapturedOutput() { std::fclose(file_); }
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  int fd() const { return fileno(file_); }
  std::string text() const {
    std::string all;
    // The child's descriptor shares this file's offset, which its writes leave at the end.
    std::rewind(file_);
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) {
      all.append(chunk, got);
    }
    return all;
  }

 private:
  std::FILE* file_;
};

std::vector<std::string> environmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> entries;
  for (char** each = environ; *each != nullptr; ++each) {
    const std::string entry = *each;
    // The name keeps its '=', so an added "PATH=/x" replaces "PATH=/bin" but leaves "PATHS=/y"
    // alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string& extra : added) replaced = replaced || extra.rfind(name, 0) == 0;
    if (!replaced) entries.push_back(entry);
  }
  entries.insert(entries.end(), added.begin(), added.end());
  return entries;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the exec; the null
// ends the array as execve() requires.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// In the child, between fork and exec: only calls that are safe there.
[[noreturn]] void becomeProgram(char* const* argv, char* const* envp, int in, int out, int err,
                                bool asNobody) {
  // dup2() leaves close-on-exec off on the copies, so 0, 1 and 2 survive the exec while the
  // originals close.
  if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
  // As a shell starts a program: the testbed's GLib ignores SIGPIPE in this process, and an
  // ignored signal stays ignored across exec.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &byDefault, nullptr);
  // Groups go first: after setuid() the process no longer has the right to change them.
  if (asNobody && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
    static const char message[] = "runChild: could not give up root\n";
    (void)!write(2, message, sizeof message - 1);
    _exit(126);
  }
  // Returns only on failure, which the caller then sees as exit status 127.
  execve(argv[0], argv, envp);
  static const char message[] = "runChild: could not run the program\n";
  (void)!write(2, message, sizeof message - 1);
  _exit(127);
}

}  // namespace

ChildResult runChild(const std::vector<std::string>& arguments, const ChildOptions& options) {
  std::vector<std::string> argumentTexts = arguments;
  std::vector<std::string> environmentTexts = environmentWith(options.environment);
  const std::vector<char*> argv = pointersTo(argumentTexts);
  const std::vector<char*> envp = pointersTo(environmentTexts);
  const CapturedOutput out;
  const CapturedOutput err;
  const int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (in < 0) throw std::runtime_error("cannot open /dev/null");

  const pid_t child = fork();
  const int childOut = options.standardOutput >= 0 ? options.standardOutput : out.fd();
  if (child == 0) becomeProgram(argv.data(), envp.data(), in, childOut, err.fd(), options.asNobody);
  close(in);
  if (child < 0) throw std::runtime_error("cannot fork: " + std::string(std::strerror(errno)));
  // Not yet waited for, the process id stays the child's even if it has already ended.
  if (options.whileRunning) options.whileRunning(child);
  int raw = 0;
  // A signal handled here can interrupt the wait, which then starts again.
  while (waitpid(child, &raw, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("lost the child process");
  }
  ChildResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = out.text();
  result.err = err.text();
  return result;
}

}  // namespace fake_hid
