/*
 * Runs external command-line tools for the end-to-end tests and supplies Python helpers that
 * build, patch and inspect zip files. The path narrows from MakeArchives through RunZipPython to
 * RunTool, which forks the process, collects its stdout and stderr in one string, and enforces a
 * deadline. Setup failures and timeouts come back in the ToolRun rather than as exceptions, and
 * only MakeArchives turns a bad result into a test failure. HaveTool stands apart and just
 * searches PATH.
 */
#include "e2e/zip_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

namespace e2e {

// Prelude placed ahead of each script body. Entries are tuples of name and data, optionally a
// method, then system and attributes together: a fourth item requires a fifth. build returns a
// mutable bytearray, so put16 and put32 can patch headers in place before save. centrals walks the
// directory from the end record, and central picks among duplicate names by nth. data skips the
// local header's own name and extra: a header at 100 with a 5-byte name and no extra gives 135.
// describe returns sorted traits, such as "deflate descriptor" for a streamed archive of deflated
// files.
const std::string_view kZipPython = R"py(
import io, os, struct, sys, warnings, zipfile

warnings.simplefilter('ignore')  # duplicate names are wanted here
STAMP = (2021, 3, 4, 5, 6, 8)


def u16(b, o): return struct.unpack_from('<H', b, o)[0]
def u32(b, o): return struct.unpack_from('<I', b, o)[0]
def put16(b, o, v): struct.pack_into('<H', b, o, v)
def put32(b, o, v): struct.pack_into('<I', b, o, v)


class Unseekable:
    """Passes writes on but cannot tell or seek, so zipfile streams its entries."""
    def __init__(self, out): self.out = out
    def write(self, data): return self.out.write(data)
    def flush(self): self.out.flush()


def build(entries, stream=False, zip64=False, comment=b''):
    raw = io.BytesIO()
    with zipfile.ZipFile(Unseekable(raw) if stream else raw, 'w') as z:
        z.comment = comment
        for e in entries:
            name, data = e[0], e[1]
            zi = zipfile.ZipInfo(name, STAMP)
            is_dir = name.endswith('/')
            zi.compress_type = e[2] if len(e) > 2 else (
                zipfile.ZIP_STORED if is_dir else zipfile.ZIP_DEFLATED)
            if len(e) > 3:
                zi.create_system, zi.external_attr = e[3], e[4]
            elif is_dir:
                zi.external_attr = (0o40755 << 16) | 0x10
            else:
                zi.external_attr = 0o100644 << 16
            with z.open(zi, 'w', force_zip64=zip64) as f:
                f.write(data)
    return bytearray(raw.getvalue())


def eocd(b): return b.rindex(b'PK\x05\x06')


def centrals(b):
    e = eocd(b)
    o = u32(b, e + 16)
    for _ in range(u16(b, e + 10)):
        n = u16(b, o + 28)
        yield o, bytes(b[o + 46:o + 46 + n])
        o += 46 + n + u16(b, o + 30) + u16(b, o + 32)


def central(b, name, nth=0):
    return [o for o, n in centrals(b) if n == name.encode()][nth]


def local(b, name): return u32(b, central(b, name) + 42)


def data(b, name):
    l = local(b, name)
    return l + 30 + u16(b, l + 26) + u16(b, l + 28)


def save(b, path):
    with open(path, 'wb') as f:
        f.write(b)


def write_tree(src, out, mode):
    stream = mode.startswith('stream')
    zip64 = mode.endswith('zip64')
    method = zipfile.ZIP_STORED if mode == 'store' else zipfile.ZIP_DEFLATED
    with open(out, 'wb') as f, zipfile.ZipFile(Unseekable(f) if stream else f, 'w') as z:
        for top, dirs, files in os.walk(src):
            dirs.sort()
            for name in sorted(dirs) + sorted(files):
                path = os.path.join(top, name)
                zi = zipfile.ZipInfo.from_file(path, os.path.relpath(path, src))
                if zi.is_dir():
                    z.writestr(zi, b'')
                    continue
                zi.compress_type = method
                with open(path, 'rb') as i, z.open(zi, 'w', force_zip64=zip64) as o:
                    o.write(i.read())


def has_zip64_extra(b, start, length):
    end = start + length
    while start + 4 <= end:
        if u16(b, start) == 1:
            return True
        start += 4 + u16(b, start + 2)
    return False


def describe(path):
    b = open(path, 'rb').read()
    traits = set()
    infos = zipfile.ZipFile(path).infolist()
    for i in infos:
        traits.add({0: 'store', 8: 'deflate'}.get(i.compress_type, 'method%d' % i.compress_type))
        if i.flag_bits & 8:
            traits.add('descriptor')
        if i.is_dir():
            traits.add('dirs')
        l = i.header_offset
        if has_zip64_extra(i.extra, 0, len(i.extra)) or has_zip64_extra(
                b, l + 30 + u16(b, l + 26), u16(b, l + 28)):
            traits.add('zip64')
    if b.find(b'PK\x06\x06') >= 0:
        traits.add('zip64')
    if infos and min(i.header_offset for i in infos) > 0:
        traits.add('prefix')
    return ' '.join(sorted(traits))
)py";

// Empty PATH entries are skipped, so the current directory is not searched implicitly. An unset
// PATH falls back to two standard directories, while an empty one finds nothing.
bool HaveTool(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path == nullptr ? "/usr/bin:/bin" : path;
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    // For "/a:/b" the first pass takes "/a" and leaves "/b"; the second finds no colon, takes all
    // of "/b" and leaves an empty view, which ends the loop.
    dirs = colon == std::string_view::npos ? std::string_view{} : dirs.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Reads output until end of file or deadline, then reaps the child, so a tool that fills the pipe
// cannot block forever against a waiting parent. An empty argv returns a default ToolRun without
// forking.
ToolRun RunTool(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                Millis timeout) {
  ToolRun run;
  if (argv.empty()) return run;
  int pipe_fds[2];
  // Close-on-exec drops the child's original descriptors at exec, while the dup2 copies on 1 and 2
  // survive. End of file therefore depends on the tool's own output handles.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.output = "pipe failed";
    return run;
  }
  // Built before the fork because allocating in the child is not async-signal-safe. The pointers
  // borrow from argv, and execvp needs the closing null.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string dir = cwd.string();
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    run.output = "fork failed";
    return run;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would arrive; the changed
    // parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(pipe_fds[1], 1) < 0 || ::dup2(pipe_fds[1], 2) < 0 ||
        ::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(pipe_fds[1]);

  const auto deadline = Clock::now() + timeout;
  bool timed_out = false;
  for (;;) {
    // Recomputed each pass, so interrupted polls and steady output cannot extend the total time.
    const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now()).count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipe_fds[0], POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n > 0) {
      run.output.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;  // every writer has closed its end
    }
  }
  ::close(pipe_fds[0]);

  int status = 0;
  for (;;) {
    // End of file does not prove the tool has exited, since it may close its output and keep
    // running. Polling without blocking keeps the deadline in force here too.
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) break;
    if (got < 0 && errno != EINTR) return run;
    if (timed_out || Clock::now() >= deadline) {
      // A grandchild may have kept the pipe open after the tool itself ended; the tool
      // gets no more time either way.
      timed_out = true;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  if (timed_out) {
    run.output += "\n(killed after " + std::to_string(timeout.count()) + " ms)";
    return run;
  }
  // Signal deaths follow the shell convention: SIGKILL, 9, becomes 137. A child that could not set
  // up or exec reports 127.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// With -c, the extra arguments reach the script as sys.argv[1] onwards. The body continues the
// prelude at module level, so its top-level statements must start in column one.
ToolRun RunZipPython(std::string_view body, const std::filesystem::path& cwd,
                     const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"python3", "-c", std::string(kZipPython) + std::string(body)};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunTool(argv, cwd);
}

void MakeArchives(std::string_view program, const std::filesystem::path& dir,
                  const std::vector<std::string>& args) {
  // ASSERT_TRUE returns from this function only, so a caller that must stop has to check for a
  // fatal failure itself.
  const ToolRun run = RunZipPython(program, dir, args);
  ASSERT_TRUE(run.ok()) << "python3 ended with " << run.status << ":\n" << run.output;
}

}  // namespace e2e
