#!/usr/bin/env python3
"""Random file operations on a file under test and on a local copy.

Usage: fsx.py [--seed N] [--ops N] [--maxlen BYTES] [--mmap] [--otrunc]
              [--check-every-step] TESTFILE LOCALFILE

Runs pwrite, pread, truncate, fsync and close-and-reopen in a random order
chosen by the seed (printed first, so a failing run can be repeated), on
both files alike; with --mmap, one step in ten instead writes through a
shared mapping of the whole file (flushed with msync before the step ends);
with --otrunc, one step in twenty first closes both files and opens them
again with O_TRUNC.
Every read and every reopen compares the file under test with the local
copy, and with --check-every-step the whole file and its size are compared
after every step; the first difference ends the run with status 1 and the
last operations on standard error.  Status 0 when all agree.
"""
import argparse
import mmap
import os
import random
import sys


class Pair:
    def __init__(self, test, local):
        self.paths = (test, local)
        for p in self.paths:
            with open(p, "wb"):
                pass
        self.open()

    def open(self, flags=0):
        self.fds = [os.open(p, os.O_RDWR | flags) for p in self.paths]

    def close(self):
        for fd in self.fds:
            os.close(fd)

    def pwrite(self, data, off):
        for fd in self.fds:
            n = os.pwrite(fd, data, off)
            if n != len(data):
                raise OSError("short write of %d of %d bytes at %d" % (n, len(data), off))

    def pread(self, size, off):
        return [os.pread(fd, size, off) for fd in self.fds]

    def truncate(self, size):
        for fd in self.fds:
            os.ftruncate(fd, size)

    def fsync(self):
        for fd in self.fds:
            os.fsync(fd)

    def sizes(self):
        return [os.fstat(fd).st_size for fd in self.fds]

    def mapwrite(self, data, off, size):
        for fd in self.fds:
            with mmap.mmap(fd, size) as m:
                m[off:off + len(data)] = data
                m.flush()

    def whole(self, size):
        return [os.pread(fd, size + 4096, 0) for fd in self.fds]


def first_difference(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return min(len(a), len(b))


def check(label, off, got, want):
    if got != want:
        diff = [i for i in range(min(len(got), len(want))) if got[i] != want[i]]
        zeros = all(got[i] == 0 for i in diff)
        raise AssertionError("%s: %d bytes read, %d expected, %d differ from %d to %d%s"
                             % (label, len(got), len(want), len(diff), off + first_difference(got, want),
                                off + (diff[-1] if diff else min(len(got), len(want))),
                                " (read as zeros)" if diff and zeros else ""))


def run(args, rng, history):
    pair = Pair(args.testfile, args.localfile)
    size = 0
    for step in range(args.ops):
        if args.otrunc and rng.random() < 0.05:
            history.append("%d reopen-truncate" % step)
            pair.close()
            pair.open(os.O_TRUNC)
            size = 0
        elif args.mmap and rng.random() < 0.10 and size > 0:
            off = rng.randrange(0, size)
            data = rng.randbytes(rng.randrange(1, min(size - off, 65536) + 1))
            history.append("%d mapwrite off=%d len=%d" % (step, off, len(data)))
            pair.mapwrite(data, off, size)
        else:
            size = random_step(args, rng, history, pair, size, step)
        if args.check_every_step:
            sizes = pair.sizes()
            if sizes[0] != sizes[1]:
                raise AssertionError("size %d, expected %d" % (sizes[0], sizes[1]))
            got, want = pair.whole(size)
            check("step", 0, got, want)
    pair.close()
    with open(args.testfile, "rb") as t, open(args.localfile, "rb") as l:
        check("final", 0, t.read(), l.read())


# One step of the plain operations; returns the size of the files after it.
def random_step(args, rng, history, pair, size, step):
    roll = rng.random()
    if roll < 0.40:
        off = rng.randrange(0, args.maxlen)
        data = rng.randbytes(rng.randrange(1, 65536))
        history.append("%d pwrite off=%d len=%d" % (step, off, len(data)))
        pair.pwrite(data, off)
        size = max(size, off + len(data))
    elif roll < 0.80:
        off = rng.randrange(0, max(size, 1) + 4096)
        n = rng.randrange(1, 131072)
        history.append("%d pread off=%d len=%d" % (step, off, n))
        got, want = pair.pread(n, off)
        check("pread", off, got, want)
        sizes = pair.sizes()
        if sizes[0] != sizes[1]:
            raise AssertionError("size %d, expected %d" % (sizes[0], sizes[1]))
    elif roll < 0.90:
        size = rng.randrange(0, args.maxlen + 65536)
        history.append("%d truncate size=%d" % (step, size))
        pair.truncate(size)
    elif roll < 0.95:
        history.append("%d fsync" % step)
        pair.fsync()
    else:
        history.append("%d reopen" % step)
        pair.close()
        pair.open()
        got, want = pair.pread(size + 4096, 0)
        check("reopen", 0, got, want)
    return size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--ops", type=int, default=20000)
    ap.add_argument("--maxlen", type=int, default=512 * 1024)
    ap.add_argument("--mmap", action="store_true")
    ap.add_argument("--otrunc", action="store_true")
    ap.add_argument("--check-every-step", action="store_true")
    ap.add_argument("testfile")
    ap.add_argument("localfile")
    args = ap.parse_args()
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(1 << 32)
    print("seed %d" % seed, flush=True)
    rng = random.Random(seed)
    history = []
    try:
        run(args, rng, history)
    except (AssertionError, OSError) as e:
        sys.stderr.write("FAILED (seed %d): %s\n" % (seed, e))
        sys.stderr.write("\n".join(history[-20:]) + "\n")
        return 1
    print("%d operations agree" % args.ops)
    return 0


if __name__ == "__main__":
    sys.exit(main())
