// What the load tests need besides the harness: the server's own figures under /proc, a
// client that does not read, and a small tmpfs for temporary files.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "e2e/harness.h"

namespace e2e {

// Python helpers that write archives of hand-made records, with ZIP64 fields wherever a
// size or an offset needs them: write(path, entries) with entries (name, method, write(f),
// content size, crc, data size) as deflated(name, content[, declared size]),
// stored(name, content), stored_zeros(name, n) (a hole in the file),
// deflated_zeros(name, mib) and text(n, seed) make them.
inline constexpr std::string_view kZipWriterPython = R"py(
import struct, zlib, sys

def write(path, entries):
    with open(path, 'wb') as f:
        cds = []
        for name, method, data, usize, crc, csize in entries:
            name = name.encode()
            offset = f.tell()
            big = usize >= 0xFFFFFFFF or csize >= 0xFFFFFFFF
            ex = struct.pack('<HHQQ', 1, 16, usize, csize) if big else b''
            f.write(struct.pack('<IHHHHHIIIHH', 0x04034b50, 45, 0, method, 0, 0x21, crc,
                                0xFFFFFFFF if big else csize, 0xFFFFFFFF if big else usize,
                                len(name), len(ex)) + name + ex)
            data(f)
            cds.append((name, method, crc, csize, usize, offset))
        start = f.tell()
        for name, method, crc, csize, usize, offset in cds:
            big = usize >= 0xFFFFFFFF or csize >= 0xFFFFFFFF or offset >= 0xFFFFFFFF
            ex = struct.pack('<HHQQQ', 1, 24, usize, csize, offset) if big else b''
            f.write(struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, 0x032D, 45, 0, method, 0,
                                0x21, crc, 0xFFFFFFFF if big else csize,
                                0xFFFFFFFF if big else usize, len(name), len(ex), 0, 0, 0,
                                0o100644 << 16, 0xFFFFFFFF if big else offset) + name + ex)
        end = f.tell()
        n = len(cds)
        f.write(struct.pack('<IQHHIIQQQQ', 0x06064b50, 44, 45, 45, 0, 0, n, n, end - start,
                            start))
        f.write(struct.pack('<IIQI', 0x07064b50, 0, end, 1))
        f.write(struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF,
                            0xFFFFFFFF, 0))

def deflated(name, content, usize=None):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    data = c.compress(content) + c.flush()
    return (name, 8, lambda f: f.write(data), len(content) if usize is None else usize,
            zlib.crc32(content), len(data))

def stored(name, content):
    return (name, 0, lambda f: f.write(content), len(content), zlib.crc32(content),
            len(content))

def zeros_crc(n):
    mb = bytes(1 << 20)
    crc = 0
    for _ in range(n >> 20):
        crc = zlib.crc32(mb, crc)
    return crc

def stored_zeros(name, n):
    # A hole in the file: the archive is as large as it says, and costs no disk.
    return (name, 0, lambda f: f.seek(n, 1), n, zeros_crc(n), n)

def deflated_zeros(name, mib):
    # Each full flush ends a piece on a byte boundary with nothing carried over, so the
    # bytes of one piece can stand for every one.
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    piece = c.compress(bytes(1 << 20)) + c.flush(zlib.Z_FULL_FLUSH)
    data = piece * mib + c.flush()
    return (name, 8, lambda f: f.write(data), mib << 20, zeros_crc(mib << 20), len(data))

def text(n, seed):
    return b''.join(b'%d: line %07d of a long page\n' % (seed, i)
                    for i in range(n // 28 + 1))[:n]
)py";

// Puts the file `from` where `to` is: rewritten in place, the same file with other bytes,
// or replaced by a copy renamed over it, which leaves the old file to whoever has it open.
inline void PutOver(const std::filesystem::path& from, const std::filesystem::path& to,
                    bool in_place) {
  namespace fs = std::filesystem;
  if (in_place) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    return;
  }
  const fs::path next = to.string() + ".next";
  fs::copy_file(from, next, fs::copy_options::overwrite_existing);
  fs::rename(next, to);
}

// Returns the line of /proc/PID/FILE that begins with `key`, after the key.
inline std::string procField(pid_t pid, const char* file, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key)) return line.substr(key.size());
  }
  return {};
}

// Returns the process's resident memory in KiB.
inline long rssKiB(pid_t pid) { return std::atol(procField(pid, "status", "VmRSS:").c_str()); }

// Returns the most resident memory the process has had, in KiB.
inline long peakKiB(pid_t pid) { return std::atol(procField(pid, "status", "VmHWM:").c_str()); }

// Returns the bytes the process has read through system calls.
inline long long readChars(pid_t pid) { return std::atoll(procField(pid, "io", "rchar:").c_str()); }

// Returns the CPU time that the process has used, in milliseconds.
inline long cpuMillis(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold blanks.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0;
  long stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atol(field.c_str());
    if (i == 15) stime = std::atol(field.c_str());
  }
  return (utime + stime) * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The CPU time that the process uses during `span`, in milliseconds.
inline long cpuDuring(pid_t pid, Millis span) {
  const long before = cpuMillis(pid);
  std::this_thread::sleep_for(span);
  return cpuMillis(pid) - before;
}

// A client that sends a request and reads no more than the head of the answer, with a
// receive window so small that a large body stays with the server.
class Stalled {
 public:
  Stalled(int port, std::string_view path, std::string_view method = "GET") {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    (void)::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request =
        std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(request.size())) {
      Close();
    }
  }
  ~Stalled() { Close(); }
  Stalled(const Stalled&) = delete;
  Stalled& operator=(const Stalled&) = delete;

  // Reads until the head of the answer has come and returns its status code; 0 when it
  // does not come within `timeout`.
  int Status(Millis timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (fd_ >= 0 && got_.find("\r\n\r\n") == std::string::npos && Clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      got_.append(buf, static_cast<size_t>(n));
    }
    if (!got_.starts_with("HTTP/1.1 ") || got_.find("\r\n\r\n") == std::string::npos) return 0;
    return std::atoi(got_.c_str() + 9);
  }

  const std::string& Got() const { return got_; }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// A small tmpfs mounted for one test, away again when it ends; nothing when the process
// may not mount (it must run as root).
class SmallTmpfs {
 public:
  explicit SmallTmpfs(const std::filesystem::path& at, const char* size = "256m") : at_(at) {
    std::filesystem::create_directories(at);
    const std::string options = std::string("size=") + size;
    mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;

  bool Mounted() const { return mounted_; }

  // Returns the bytes in use on the file system.
  uint64_t Used() const {
    struct statvfs s {};
    if (::statvfs(at_.c_str(), &s) != 0) return 0;
    return (uint64_t{s.f_blocks} - s.f_bfree) * s.f_frsize;
  }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace e2e
