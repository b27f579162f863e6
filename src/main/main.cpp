#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "main/entry.h"

#if defined(LUMAPORT_STATIC_LINK) && defined(__x86_64__) && defined(__GLIBC__)

// The C library asks the kernel for fstat() as fstatat(fd, "", AT_EMPTY_PATH),
// a flag that Linux learnt in 2.6.39: before it every fstat() fails with
// EINVAL, and with it opendir() and the program's own checks of its files, so
// the program would end at start-up on a 2.6.32 kernel (CentOS 6). The fstat
// system call gives the same answer on every kernel. Defined here, in the
// program's own object, these names are taken before the static C library's,
// whose object for them is then never linked.
namespace {
int statOpenFile(int fd, struct stat* st) { return static_cast<int>(::syscall(SYS_fstat, fd, st)); }
}  // namespace

extern "C" {
int __fstat64(int fd, struct stat* st) { return statOpenFile(fd, st); }
int __fstat(int fd, struct stat* st) { return statOpenFile(fd, st); }
int fstat64(int fd, struct stat64* st) { return statOpenFile(fd, reinterpret_cast<struct stat*>(st)); }
int fstat(int fd, struct stat* st) { return statOpenFile(fd, st); }
}
#endif

int main(int argc, char** argv) { return lumaport::run::entry(argc, argv); }
