#!/usr/bin/env python3
"""Prints the CPU time that libdeflate alone needs to inflate one entry of an archive,
the floor for serving that entry: reading, checking and sending come on top.

Usage: inflate_time.py ARCHIVE ENTRY SCENARIO
Prints one line "INFLATE scenario=SCENARIO cpu_us=N bytes=N": the median of 20
inflations into a buffer that is reused, so no page faults are counted.
"""
import ctypes
import ctypes.util
import statistics
import struct
import sys
import time
import zipfile


def main():
    archive, entry, scenario = sys.argv[1:]
    lib = ctypes.CDLL(ctypes.util.find_library("deflate") or "libdeflate.so.0")
    lib.libdeflate_alloc_decompressor.restype = ctypes.c_void_p
    lib.libdeflate_deflate_decompress.restype = ctypes.c_int
    lib.libdeflate_deflate_decompress.argtypes = (ctypes.c_void_p, ctypes.c_char_p, ctypes.c_size_t,
                                                  ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p)
    with zipfile.ZipFile(archive) as z:
        info = z.getinfo(entry)
    with open(archive, "rb") as f:
        f.seek(info.header_offset)
        local = f.read(30)
        name_len, extra_len = struct.unpack("<HH", local[26:30])
        f.seek(info.header_offset + 30 + name_len + extra_len)
        data = f.read(info.compress_size)
    assert info.compress_type == zipfile.ZIP_DEFLATED, entry
    d = lib.libdeflate_alloc_decompressor()
    out = ctypes.create_string_buffer(info.file_size)
    times = []
    for _ in range(21):
        t0 = time.thread_time()
        rc = lib.libdeflate_deflate_decompress(d, data, len(data), out, info.file_size, None)
        times.append(time.thread_time() - t0)
        assert rc == 0, rc
    # The first run pays the output buffer's page faults.
    print(f"INFLATE scenario={scenario} cpu_us={statistics.median(times[1:]) * 1e6:.0f} "
          f"bytes={info.file_size}")


if __name__ == "__main__":
    main()
