// The process's memory policy: what request storage is kept for the next request, how
// malloc hands memory out, and when freed heap memory goes back to the system. The
// numbers were chosen by the measurements given beside them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform::memory {

// Storage that grew past a bound for one request is freed after it instead of kept for
// the next. A connection keeps nothing while idle: its read buffer, head storage and
// response go back to its thread's spares, and it waits without a coroutine, so an idle
// keep-alive connection costs 0.48 KiB (its socket's state, its record and its object;
// 19,000 of them: 9 MiB), where keeping the storage cost 7.7 KiB and grew with every
// burst, and keeping the coroutine 2.4 KiB. In steady state no request allocates (1 KiB
// files at 64 connections: 0 heap allocations per request), so the bounds only decide
// what an unusual request leaves behind.

// Spare request storages per thread: enough for every connection of a busy thread that is
// reading or sending at one moment; those freed after a burst go back to the allocator.
inline constexpr size_t kMaxSpareExchanges = 256;
// A connection's read buffer, and the header fields of its request map.
inline constexpr size_t kKeepReadBuffer = 64 << 10;
inline constexpr size_t kKeepHeaderFields = 128;
// The text of a request kept for the next: each of the strings for the method, the
// target, the decoded path and scratch work, and the names and values of the header map
// together; common requests, cookies included, stay well within them and so allocate
// nothing. Targets and fields of a MiB would otherwise stay with every spare: 600
// requests with 1 MB targets, answered and closed, took the process from 4 MiB to 1,063
// MiB for good (1 MB field values: 570 MiB); with these bounds and the trim below it is
// back at 11 MiB (7 MiB) as soon as the connections have closed.
inline constexpr size_t kKeepRequestText = 8 << 10;
inline constexpr size_t kKeepHeaderText = 16 << 10;
// A response's body buffer, its list of segments and its head.
inline constexpr size_t kKeepResponseBody = 64 << 10;
inline constexpr size_t kKeepResponseSegments = 64;
inline constexpr size_t kKeepResponseHead = 64 << 10;
// A thread's buffers for an archive's central directory and an entry's compressed and
// inflated bytes; a larger archive or entry gets buffers of its own for one request.
inline constexpr size_t kKeepArchiveBuffer = 4 << 20;

// Buffers of this size and more (a large listing being built, a large entry being
// inflated) are mapped on their own and go back to the system when freed: with malloc's
// default threshold, which rises after the first large free, a burst of them would leave
// the heap at its peak for the rest of the process's life.
inline constexpr size_t kMmapThreshold = 1 << 20;
// Below that, freed heap memory is kept up to this much per arena instead of the default
// 128 KiB, so that the memory bodies of the next responses reuse it: faulting fresh pages
// in costs about 16 µs per 4 KiB page on these virtual machines, 1 ms for a 256 KiB entry
// whose copy takes 30 µs.
inline constexpr size_t kTrimThreshold = 4 << 20;
// Free heap pages go back to the system once at least this many connections have closed
// since the highest count, and at least half of them: a few trims after a burst (a few
// ms of madvise per burst of 10,000), none under steady churn. Bounding the arenas
// (M_ARENA_MAX) would return nothing.
inline constexpr int64_t kTrimAfterCloses = 1024;
// Free heap pages also go back once this much request storage that grew past the bounds
// above has been freed since the last trim, when a connection closes. Text of 1 MB sits
// just below kMmapThreshold, as does the half-size buffer a read buffer leaves behind
// when it doubles to a MiB, so a burst of long heads leaves them in the heap, pinned by
// what was allocated between them: 600 connections that sent 1 MB of an unfinished head
// and closed left the process at 196 MiB, and now at 7 MiB (it started at 4).
inline constexpr size_t kTrimAfterFreed = 16 << 20;

// Large bodies (ZIP entries above 1 MiB, up to a block) are held whole while they are sent
// in blocks of reused staging memory, and inflated in a scratch memory of the same size
// when they go elsewhere: at most this much each, so that 64 clients pulling 8 MiB entries
// stay within 64 MiB of where they started. Faulting in a fresh 8 MiB instead costs more
// than reading or inflating it. A block idle for kStagingKeepIdle goes back to the system,
// so a burst of large responses leaves the process near its former size.
inline constexpr uint64_t kStagingBudget = 32 << 20;
inline constexpr size_t kStagingBlock = 16 << 20;
inline constexpr std::chrono::seconds kStagingKeepIdle{2};

// Bodies that are held whole in memory while their clients read them (archive entries
// of 16 KiB to 1 MiB, read whole on the event loop) take at most this much in all; beyond
// it they are staged or made again as they are sent, so that clients that do not read cost
// the heap at most this: 3,000 of them holding a 1 MiB entry took 1,968 MiB without it.
inline constexpr uint64_t kHeldBodyBudget = 32 << 20;
// A body made as it is sent (an archive entry inflated again piece by piece, when it could
// be staged nowhere) holds its inflate state, the piece of input it is taking in and the
// piece of output not yet sent while its client does not read; all of them together take
// at most this much. A request that needs one more when it is used up is answered 503.
inline constexpr uint64_t kStreamStateBudget = 64 << 20;

// Sets malloc's thresholds above for the whole process. Call once at start-up, before
// other threads run.
void ApplyHeapPolicy();

// Counts a connection that opens. Safe from any thread.
void NoteConnOpened();

// Counts `bytes` of request storage freed because one request grew it past the bounds
// above. Safe from any thread.
void NoteStorageFreed(size_t bytes);

// Counts a connection that closes; after a large drop in the number of open connections
// (kTrimAfterCloses) or once kTrimAfterFreed bytes of request storage have been freed,
// returns the free heap memory of every thread to the system first. Safe from any thread.
void NoteConnClosed();

namespace internal {

// Reports whether a fall from `peak` open connections to `open` is large enough for a
// trim: at least kTrimAfterCloses of them closed, and at least half of the peak.
bool DropWarrantsTrim(int64_t peak, int64_t open);

}  // namespace internal
}  // namespace platform::memory
