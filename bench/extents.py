#!/usr/bin/env python3
# extents.py FILE [OUT]: the data extents of FILE (found with SEEK_DATA and
# SEEK_HOLE), "offset length" a line; with OUT, their bytes one after the
# other into OUT ("-" for none: a read only). For the benches that feed a
# disk's written bytes to a reference tool.
import os, sys
fd = os.open(sys.argv[1], os.O_RDONLY)
size = os.fstat(fd).st_size
out = None
if len(sys.argv) > 2:
    out = open(os.devnull if sys.argv[2] == "-" else sys.argv[2], "wb")
at = 0
while at < size:
    try:
        start = os.lseek(fd, at, os.SEEK_DATA)
    except OSError:
        break  # only a hole is left
    end = min(os.lseek(fd, start, os.SEEK_HOLE), size)
    if out is None:
        print(start, end - start)
    else:
        pos = start
        while pos < end:
            chunk = os.pread(fd, min(8 << 20, end - pos), pos)
            if not chunk:
                sys.exit(f"{sys.argv[1]} ends early at {pos}")
            out.write(chunk)
            pos += len(chunk)
    at = end
if out:
    out.close()
