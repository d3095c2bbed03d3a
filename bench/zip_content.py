#!/usr/bin/env python3
"""Writes the content of the ZIP scenarios of run.sh into a directory.

Usage: zip_content.py DIR
Makes DIR/site (the files served from a directory, and the originals of the entries
under test) and the archives beside it, then prints what run.sh needs, one line each:
  ARCHIVE name=N file=PATH entries=N bytes=N cd_bytes=N method=deflated|stored
  SCENARIO name=N root=PATH path=URL-PATH source=PATH
The pages are HTML built from a fixed pool of sentences with the page's own numbers
mixed in, so they compress about as well as real documentation does. Every run makes
the same bytes.
"""
import os
import random
import struct
import sys
import zipfile

WORDS = (
    "the server request response archive entry directory file page section guide "
    "client header body length type cache index name path value option default "
    "returns reads writes opens closes sends serves keeps checks starts stops "
    "every each one two many small large first last next same other new old "
    "and or but when while after before with without from into over under "
    "a an is are was be can may must should will not only also then than so "
    "configuration location connection content listing example chapter note "
    "user system process memory time error status code string number table"
).split()

EPOCH = (2024, 3, 1, 12, 0, 0)


def sentence_pool(rng, count=2000):
    pool = []
    for _ in range(count):
        words = [rng.choice(WORDS) for _ in range(rng.randint(6, 18))]
        words[0] = words[0].capitalize()
        pool.append(" ".join(words) + rng.choice(".....?!"))
    return pool


def page(rng, pool, size, title):
    """Returns an HTML page of exactly `size` bytes (at least about 200)."""
    head = (f"<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
            f"<title>{title}</title>\n<link rel=\"stylesheet\" href=\"/style.css\">\n"
            f"</head>\n<body>\n<h1>{title}</h1>\n")
    tail = "</body>\n</html>\n"
    parts = [head]
    used = len(head) + len(tail)
    n = 0
    while True:
        n += 1
        if n % 6 == 1:
            block = f"<h2 id=\"s{n}\">{title}, part {n}</h2>\n"
        else:
            text = " ".join(rng.choice(pool) for _ in range(rng.randint(2, 7)))
            block = f"<p>{text} See <a href=\"#s{rng.randint(1, n)}\">part {n}</a>.</p>\n"
        if used + len(block) > size:
            break
        parts.append(block)
        used += len(block)
    gap = size - used
    if gap >= 8:
        filler = " ".join(rng.choice(pool) for _ in range(gap // 40 + 2))
        parts.append("<p>" + filler[: gap - 8] + "</p>\n")
    else:
        parts.append("\n" * gap)
    parts.append(tail)
    data = "".join(parts).encode("ascii")
    assert len(data) == size, (len(data), size)
    return data


def central_directory_bytes(path):
    with open(path, "rb") as f:
        f.seek(-22, os.SEEK_END)
        end = f.read(22)
    signature, _, _, _, _, cd_size, _, _ = struct.unpack("<IHHHHIIH", end)
    assert signature == 0x06054B50, path
    return cd_size


def write_archive(path, method, targets, total, per_dir, sizes, rng, pool):
    """Writes `total` entries: directories of `per_dir` pages each, with the (name, data)
    pairs of `targets` side by side in the middle of the central directory."""
    method_id = zipfile.ZIP_DEFLATED if method == "deflated" else zipfile.ZIP_STORED
    # "docs/", one directory entry per `per_dir` pages, and the pages.
    files = next(f for f in range(total, 0, -1) if 1 + -(-f // per_dir) + f == total)
    names = []
    for i in range(files):
        d = i // per_dir
        if i % per_dir == 0:
            names.append((f"docs/section-{d:03d}/", None))
        names.append((f"docs/section-{d:03d}/page-{i:05d}.html", i))
    names.insert(0, ("docs/", None))
    middle = len(names) // 2
    for k, (target, _) in enumerate(targets):
        while names[middle][1] is None:
            middle += 1
        names[middle] = (target, -1 - k)
        middle += 1
    with zipfile.ZipFile(path, "w", compression=method_id) as z:
        for name, i in names:
            info = zipfile.ZipInfo(name, EPOCH)
            if i is None:
                info.external_attr = (0o40755 << 16) | 0x10
                z.writestr(info, b"")
                continue
            info.compress_type = method_id
            info.external_attr = 0o100644 << 16
            data = targets[-1 - i][1] if i < 0 else page(rng, pool, rng.randint(*sizes), f"Page {i}")
            z.writestr(info, data)
    assert len(names) == total
    return total


def main():
    out = sys.argv[1]
    site = os.path.join(out, "site")
    os.makedirs(site, exist_ok=True)
    rng = random.Random(1)
    pool = sentence_pool(rng)

    sources = {}
    for name, size in (("16k.html", 16 << 10), ("1k.html", 1 << 10), ("8m.html", 8 << 20),
                       ("256k.html", 256 << 10)):
        path = os.path.join(site, name)
        with open(path, "wb") as f:
            f.write(page(rng, pool, size, name))
        sources[name] = path

    def read(name):
        with open(sources[name], "rb") as f:
            return f.read()

    archives = []
    target16 = "docs/guide/serving.html"
    target256 = "docs/guide/reference.html"
    for method in ("deflated", "stored"):
        path = os.path.join(out, f"{method}-2000.zip")
        n = write_archive(path, method, [(target16, read("16k.html")), (target256, read("256k.html"))],
                          2000, 100, (2 << 10, 24 << 10), random.Random(2), pool)
        archives.append((f"{method}-2000", path, n, method))

    # The large entry sits among a few small pages, so the archive is about the entry.
    bigs = {}
    for method in ("deflated", "stored"):
        method_id = zipfile.ZIP_DEFLATED if method == "deflated" else zipfile.ZIP_STORED
        big = os.path.join(out, "big-8m.zip" if method == "deflated" else "big-8m-stored.zip")
        with zipfile.ZipFile(big, "w", compression=method_id) as z:
            for i in range(3):
                z.writestr(zipfile.ZipInfo(f"page-{i}.html", EPOCH),
                           page(random.Random(4 + i), pool, 4096, f"Page {i}"), compress_type=method_id)
            z.writestr(zipfile.ZipInfo("data/big.html", EPOCH), read("8m.html"), compress_type=method_id)
        archives.append((os.path.basename(big)[:-4], big, 4, method))
        bigs[method] = big
    big = bigs["deflated"]

    many = os.path.join(out, "deflated-20000.zip")
    target1 = "docs/guide/small.html"
    n = write_archive(many, "deflated", [(target1, read("1k.html"))], 20000, 200,
                      (512, 3 << 10), random.Random(3), pool)
    archives.append(("deflated-20000", many, n, "deflated"))

    for name, path, entries, method in archives:
        print(f"ARCHIVE name={name} file={path} entries={entries} bytes={os.path.getsize(path)} "
              f"cd_bytes={central_directory_bytes(path)} method={method}")
    scenarios = (
        ("dir-16k", site, "/16k.html", "16k.html"),
        ("zip-16k-deflated", archives[0][1], "/" + target16, "16k.html"),
        ("zip-16k-stored", archives[1][1], "/" + target16, "16k.html"),
        ("dir-256k", site, "/256k.html", "256k.html"),
        ("zip-256k-deflated", archives[0][1], "/" + target256, "256k.html"),
        ("zip-256k-stored", archives[1][1], "/" + target256, "256k.html"),
        ("dir-8m", site, "/8m.html", "8m.html"),
        ("zip-8m", big, "/data/big.html", "8m.html"),
        ("zip-8m-stored", bigs["stored"], "/data/big.html", "8m.html"),
        ("zip-1k-20000", many, "/" + target1, "1k.html"),
    )
    for name, root, url, source in scenarios:
        print(f"SCENARIO name={name} root={root} path={url} source={sources[source]}")

    # 256 MiB of pages for the memory and latency rows: the 8 MiB page 32 times over, each
    # copy marked, written as it is compressed.
    huge = os.path.join(out, "huge-256m.zip")
    with zipfile.ZipFile(huge, "w", compression=zipfile.ZIP_DEFLATED) as z:
        info = zipfile.ZipInfo("data/huge.html", EPOCH)
        info.compress_type = zipfile.ZIP_DEFLATED
        with z.open(info, "w", force_zip64=True) as f:
            body = read("8m.html")
            for i in range(32):
                mark = f"<!-- copy {i:02d} -->\n".encode()
                f.write(mark + body[len(mark):])
    print(f"LARGE root={huge} path=/data/huge.html site={site} small=/1k.html")


if __name__ == "__main__":
    main()
