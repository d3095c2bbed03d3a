// The system calls of the request path, made directly instead of through the C library's
// wrappers. Those wrappers are thread-cancellation points: in a process with more than one
// thread each call first enables and afterwards disables asynchronous cancellation, about
// 30 instructions a call and five calls a request. No thread of this server is ever
// cancelled, so the calls below skip that. They return and set errno as the wrappers do.
#pragma once

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstddef>

namespace platform::fs::sys {

inline ssize_t Recv(int fd, void* buf, size_t n, int flags) {
  return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr);
}

inline ssize_t SendMsg(int fd, const msghdr* msg, int flags) {
  return ::syscall(SYS_sendmsg, fd, msg, flags);
}

inline ssize_t PRead(int fd, void* buf, size_t n, off_t at) {
  return ::syscall(SYS_pread64, fd, buf, n, at);
}

inline int Open(const char* path, int flags) {
  return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, 0));
}

inline int Close(int fd) { return static_cast<int>(::syscall(SYS_close, fd)); }

}  // namespace platform::fs::sys
