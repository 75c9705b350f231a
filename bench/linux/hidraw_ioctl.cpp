// hidraw's report descriptor size request, answered inside this process for hidapi's
// hid_open_path. umockdev would pass it to its testbed's thread and fail it there; and a node
// given an ioctl handler of its own has every read and write passed to that thread too, which
// would make the exchanges measure umockdev's socket. Defined in the executable, this ioctl()
// comes before the umockdev preload's; every other request goes on to that one.
#include <dlfcn.h>
#include <linux/hidraw.h>
#include <sys/ioctl.h>

#include <cstdarg>

#include "fake_board.h"

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
  va_list arguments;
  va_start(arguments, request);
  void* const argument = va_arg(arguments, void*);
  va_end(arguments);
  if (request == HIDIOCGRDESCSIZE) {
    *static_cast<int*>(argument) = static_cast<int>(fake_hid::kReportDescriptor.size());
    return 0;
  }
  using Ioctl = int (*)(int, unsigned long, ...);
  static const auto next = reinterpret_cast<Ioctl>(dlsym(RTLD_NEXT, "ioctl"));
  return next(fd, request, argument);
}
