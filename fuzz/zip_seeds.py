# Writes small archives of the kinds the reader meets (deflated, stored, data descriptors,
# ZIP64, bytes in front, odd names, a comment) into the directory given, as seeds for
# zip_fuzz.
import io
import os
import sys
import warnings
import zipfile

warnings.simplefilter("ignore")  # duplicate names are meant

out = sys.argv[1]
os.makedirs(out, exist_ok=True)


class Unseekable(io.RawIOBase):
    def __init__(self, f):
        self.f = f

    def writable(self):
        return True

    def write(self, b):
        return self.f.write(b)


def archive(name, entries, method=zipfile.ZIP_DEFLATED, stream=False, zip64=False,
            prefix=b'', comment=b''):
    buf = io.BytesIO()
    target = Unseekable(buf) if stream else buf
    with zipfile.ZipFile(target, 'w', method) as z:
        z.comment = comment
        for entry, data in entries:
            if entry.endswith('/'):
                z.writestr(entry, b'')
                continue
            with z.open(entry, 'w', force_zip64=zip64) as f:
                f.write(data)
    with open(os.path.join(out, name), 'wb') as f:
        f.write(prefix + buf.getvalue())


site = [('index.html', b'<html>home</html>' * 4), ('sub/', b''), ('sub/index.html', b'<p>sub</p>'),
        ('img/logo.png', b'\x89PNG\r\n\x1a\n' + bytes(40)), ('empty', b'')]
archive('deflate.zip', site)
archive('stored.zip', site, method=zipfile.ZIP_STORED)
archive('stream.zip', site, stream=True)
archive('zip64.zip', site, zip64=True)
archive('prefix.zip', site, prefix=b'#!/bin/sh\nexit 0\n')
archive('comment.zip', site, comment=b'PK\x05\x06 comment')
archive('names.zip', [('a\\b.html', b'b'), ('/abs.html', b'abs'), ('../../up.html', b'up'),
                      ('./a//c/../d.html', b'd'), ('dup', b'1'), ('dup', b'2'), ('d/', b''),
                      ('d', b'file'), ('x/y/z', b'deep')])
# Enough headers of one length for the walk to guess lengths, then some that differ.
archive('many.zip', [(f'p/{i:03d}.html', b'x') for i in range(200)] +
        [(f'p/{"q" * (i % 7)}.html', b'y') for i in range(40)], method=zipfile.ZIP_STORED)
