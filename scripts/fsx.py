#!/usr/bin/env python3
"""Seeded random file operations on a mounted file, checked against an in-memory model after each step.

Every step is one call (pwrite, pread, ftruncate, O_APPEND write, shared-mapping read or write with
msync, fsync, close and reopen, fallocate, copy_file_range within the file, fstat); reads and a full
read every --check-every steps compare the file with the model. The first difference stops the run
and prints the seed and the last steps, so `--seed S --ops N` replays it exactly.

--files names one path per descriptor: two paths of one file through two mounts make every step
alternate between them, closing the others first (close-to-open). --control DIR injects cluster
faults through `qar-testbed --control` between steps; a call that then fails is allowed, but its
range must read back as old or new bytes, and the model takes what is read. Nothing here sleeps:
a fault lasts a number of steps.
"""
import argparse
import ctypes
import errno
import mmap
import os
import random
import subprocess
import sys
import threading
import time

PAGE = mmap.PAGESIZE
BOUNDARIES = [1 << 16, 1 << 17, 1 << 18, 1 << 20, 1 << 22, 1 << 26]
TRANSIENT = {errno.EIO, errno.ETIMEDOUT, errno.EAGAIN, errno.ENOSPC, errno.EINTR, errno.ENXIO}

libc = ctypes.CDLL(None, use_errno=True)
libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_long, ctypes.c_long]
FALLOC_KEEP_SIZE, FALLOC_PUNCH_HOLE, FALLOC_ZERO_RANGE = 1, 2, 16


class Mismatch(Exception):
    pass


def fallocate(fd, mode, off, length):
    if libc.fallocate(fd, mode, off, length) != 0:
        e = ctypes.get_errno()
        raise OSError(e, os.strerror(e))


class Run:
    def __init__(self, args):
        self.a = args
        self.rng = random.Random(args.seed)
        self.model = bytearray()
        self.fds = [None] * len(args.files)
        self.append_fd = None
        self.history = []
        self.step = 0
        self.unsupported = set()
        self.fault = None  # (undo verb, n, steps left)
        self.timer = None  # resumes a paused master after --master-pause-seconds
        self.failures = 0
        self.notes = []  # the calls that failed under faults

    # ---- descriptors
    def open_all(self, only=None):
        for i, path in enumerate(self.a.files):
            if only is None or i == only:
                if self.fds[i] is None:
                    self.fds[i] = os.open(path, os.O_RDWR)

    def close_all(self, keep=None):
        for i, fd in enumerate(self.fds):
            if fd is not None and i != keep:
                self.sync_before_close(fd)
                os.close(fd)
                self.fds[i] = None
        if self.append_fd is not None:
            self.sync_before_close(self.append_fd)
            os.close(self.append_fd)
            self.append_fd = None

    def sync_before_close(self, fd):
        # Another mount's open sees what this one stored before its close, not what it buffers.
        if self.a.alternate and self.a.sync_on_close:
            os.fsync(fd)

    def pick_fd(self):
        i = self.rng.randrange(len(self.fds))
        if self.a.alternate:
            self.close_all(keep=i)
        self.open_all(only=i)
        return self.fds[i], i

    # ---- random choices
    def offset(self, limit):
        r = self.rng.random()
        if r < 0.4 and limit > 0:
            b = self.rng.choice([x for x in BOUNDARIES if x <= max(limit, 1 << 16)] or [1 << 16])
            k = self.rng.randrange(max(1, limit // b + 1))
            return max(0, k * b + self.rng.randint(-3, 3))
        if r < 0.6:
            return self.rng.randrange(max(1, limit // PAGE + 1)) * PAGE
        return self.rng.randrange(max(1, limit))

    def size(self):
        r = self.rng.random()
        if r < 0.3:
            return self.rng.randint(1, 64)
        if r < 0.6:
            return self.rng.randint(1, 1 << 17)
        if r < 0.8:
            return self.rng.choice([1 << 16, 1 << 17, 1 << 18, PAGE]) + self.rng.randint(-1, 1)
        return self.rng.randint(1, self.a.max_io)

    def data(self, n):
        return self.rng.randbytes(n)

    # ---- model helpers
    def model_write(self, off, buf):
        if off > len(self.model):
            self.model.extend(bytes(off - len(self.model)))
        self.model[off:off + len(buf)] = buf

    def expect(self, off, got, what, asked=None):
        asked = len(got) if asked is None else asked
        want = bytes(self.model[off:off + asked])
        if got != want:
            bad = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
            raise Mismatch(f"{what}: at file offset {off + bad}: got {len(got)} bytes, model has "
                           f"{len(want)} (file size in model {len(self.model)}); first bytes got "
                           f"{got[bad:bad + 8].hex()} want {want[bad:bad + 8].hex()}")

    def log(self, text):
        self.history.append(f"{self.step}: {text}")
        if len(self.history) > 40:
            self.history.pop(0)
        if self.a.verbose:
            print(self.history[-1], flush=True)

    # ---- operations
    def op_write(self):
        fd, i = self.pick_fd()
        off, n = self.offset(max(len(self.model), 1) + (1 << 18)), self.size()
        off = min(off, self.a.max_len - n) if off + n > self.a.max_len else off
        buf = self.data(n)
        self.log(f"pwrite fd{i} off={off} len={n}")
        self.guard(lambda: self.full_write(fd, buf, off), (off, buf), None)

    def full_write(self, fd, buf, off):
        done = 0
        while done < len(buf):
            done += os.pwrite(fd, buf[done:], off + done)
        self.model_write(off, buf)

    def op_append(self):
        if self.append_fd is None:
            self.close_all() if self.a.alternate else None
            self.append_i = self.rng.randrange(len(self.a.files))
            self.append_fd = os.open(self.a.files[self.append_i], os.O_WRONLY | os.O_APPEND)
        n = self.size() // 4 + 1
        if len(self.model) + n > self.a.max_len:
            return
        buf = self.data(n)
        self.log(f"append file{self.append_i} len={n} (size {len(self.model)})")
        off = len(self.model)

        def go():
            if os.write(self.append_fd, buf) != n:
                raise Mismatch("short append")
            self.model_write(off, buf)
        self.guard(go, (off, buf), None)
        if self.a.alternate:
            self.sync_before_close(self.append_fd)
            os.close(self.append_fd)
            self.append_fd = None

    def op_read(self):
        fd, i = self.pick_fd()
        off, n = self.offset(len(self.model) + 1024), self.size()
        self.log(f"pread fd{i} off={off} len={n}")
        self.guard(lambda: self.expect(off, self.full_read(fd, off, n), "pread", n), None, None)

    def full_read(self, fd, off, n):
        out = bytearray()
        while len(out) < n:
            got = os.pread(fd, n - len(out), off + len(out))
            if not got:
                break
            out += got
        return bytes(out)

    def op_truncate(self):
        fd, i = self.pick_fd()
        r = self.rng.random()
        size = self.offset(len(self.model) + (1 << 20)) if r < 0.7 else self.rng.randrange(len(self.model) + 1)
        size = min(size, self.a.max_len)
        self.log(f"ftruncate fd{i} {len(self.model)} -> {size}")

        def go():
            os.ftruncate(fd, size)
            if size < len(self.model):
                del self.model[size:]
            else:
                self.model.extend(bytes(size - len(self.model)))
        self.guard(go, None, size)

    def op_mmap(self):
        fd, i = self.pick_fd()
        if len(self.model) == 0:
            return
        moff = self.rng.randrange(len(self.model) // PAGE + 1) * PAGE
        if moff >= len(self.model):
            moff = (len(self.model) - 1) // PAGE * PAGE
        mlen = min(len(self.model) - moff, self.rng.randint(1, 1 << 19))
        write = self.rng.random() < 0.5
        self.log(f"mmap {'write' if write else 'read'} fd{i} off={moff} len={mlen}")
        try:
            m = mmap.mmap(fd, mlen, mmap.MAP_SHARED, mmap.PROT_READ | mmap.PROT_WRITE, offset=moff)
        except (OSError, ValueError) as e:
            # Another mount's change gives a descriptor direct I/O (no shared mapping), and the
            # kernel's length may be a second old: both only where descriptors alternate mounts.
            if not self.a.alternate or (isinstance(e, OSError) and e.errno != errno.ENODEV):
                raise
            self.log(f"  no mapping: {e}")
            return
        try:
            if write:
                s = self.rng.randrange(mlen)
                n = self.rng.randint(1, mlen - s)
                buf = self.data(n)
                m[s:s + n] = buf
                self.model_write(moff + s, buf)
                m.flush()
            else:
                self.expect(moff, bytes(m[:]), "mmap read")
        finally:
            m.close()

    def op_fsync(self):
        fd, i = self.pick_fd()
        self.log(f"fsync fd{i}")
        self.guard(lambda: os.fsync(fd), None, None)

    def op_reopen(self):
        self.log("close all and reopen")
        self.close_all()

    def op_fallocate(self):
        fd, i = self.pick_fd()
        mode = self.rng.choice([0, FALLOC_KEEP_SIZE, FALLOC_PUNCH_HOLE | FALLOC_KEEP_SIZE, FALLOC_ZERO_RANGE])
        if mode in self.unsupported:
            return
        off, n = self.offset(len(self.model) + (1 << 18)), self.size()
        if off + n > self.a.max_len:
            return
        self.log(f"fallocate fd{i} mode={mode} off={off} len={n}")
        try:
            fallocate(fd, mode, off, n)
        except OSError as e:
            if e.errno in (errno.EOPNOTSUPP, errno.ENOSYS):
                self.unsupported.add(mode)
                self.log(f"  fallocate mode {mode} unsupported")
                return
            raise
        end = off + n
        if mode & (FALLOC_PUNCH_HOLE | FALLOC_ZERO_RANGE):
            lim = min(end, len(self.model))
            if off < lim:
                self.model[off:lim] = bytes(lim - off)
        if not mode & FALLOC_KEEP_SIZE and end > len(self.model):
            self.model.extend(bytes(end - len(self.model)))

    def op_copy(self):
        fd, i = self.pick_fd()
        if len(self.model) < 2 or 'copy' in self.unsupported:
            return
        src = self.rng.randrange(len(self.model))
        n = self.rng.randint(1, min(len(self.model) - src, self.a.max_io))
        dst = self.offset(len(self.model) + 4096)
        if src < dst + n and dst < src + n:  # same-file ranges may not overlap
            dst = src + n + self.rng.randrange(4096)
        if dst + n > self.a.max_len:
            return
        self.log(f"copy_file_range fd{i} {src} -> {dst} len={n}")
        try:
            done = os.copy_file_range(fd, fd, n, src, dst)
        except OSError as e:
            if e.errno in (errno.EOPNOTSUPP, errno.ENOSYS, errno.EXDEV):
                self.unsupported.add('copy')
                self.log("  copy_file_range unsupported")
                return
            if self.a.control is None or e.errno not in TRANSIENT:
                raise
            self.failures += 1
            self.log(f"  failed: {e}")
            self.resync((dst, bytes(self.model[src:src + n])), None)
            return
        self.model_write(dst, bytes(self.model[src:src + done]))
        self.log(f"  copied {done}")

    def op_stat(self):
        fd, i = self.pick_fd()
        size = os.fstat(fd).st_size
        self.log(f"fstat fd{i} size={size}")
        if size != len(self.model):
            raise Mismatch(f"fstat size {size}, model {len(self.model)}")

    def check_all(self, what="full read"):
        fd, i = self.pick_fd()
        self.log(f"{what} fd{i}")
        got = self.full_read(fd, 0, len(self.model) + 4096)
        self.expect(0, got, what, len(self.model) + 4096)

    # ---- faults
    def guard(self, call, write, trunc):
        """Runs a call; with faults injected, a failure is allowed and the changed range resynced."""
        start = time.monotonic()
        try:
            call()
        except OSError as e:
            if self.a.control is None or e.errno not in TRANSIENT:
                raise
            self.failures += 1
            self.log(f"  failed after {time.monotonic() - start:.2f} s: {e}")
            self.notes.append(self.history[-2] + " |" + self.history[-1])
            self.resync(write, trunc)

    def resync(self, write, trunc):
        deadline = time.monotonic() + self.a.resync_seconds
        while True:
            try:
                fd, i = self.pick_fd()
                size = os.fstat(fd).st_size
                got = self.full_read(fd, 0, size)
                break
            except OSError as e:
                if e.errno not in TRANSIENT:
                    raise
                if time.monotonic() > deadline:
                    raise Mismatch(f"file could not be read back within {self.a.resync_seconds} s after a failed call")
        old = self.model
        if trunc is not None:
            if size not in (len(old), trunc):
                raise Mismatch(f"after a failed truncate the size is {size}, neither {len(old)} nor {trunc}")
        new = bytearray(old)
        if write is not None:
            off, buf = write
            if off > len(new):
                new.extend(bytes(off - len(new)))
            new[off:off + len(buf)] = buf
            if size not in (len(old), len(new)) and not (len(old) <= size <= len(new)):
                raise Mismatch(f"after a failed write the size is {size}, old {len(old)} new {len(new)}")
        for k in range(size):
            g = got[k]
            o = old[k] if k < len(old) else 0
            w = new[k] if k < len(new) else 0
            if g != o and g != w and not (trunc is not None and g == 0):
                raise Mismatch(f"after a failed call, byte {k} is {g:#x}: neither old {o:#x} nor new {w:#x}")
        self.model = bytearray(got)
        self.log(f"  resynced: size {size}")

    def fault_tick(self):
        a = self.a
        if a.control is None:
            return
        if self.fault is not None:
            verb, n, left = self.fault
            if left > 0:
                self.fault = (verb, n, left - 1)
                return
            self.control(verb, n)
            self.fault = None
            return
        if self.rng.random() >= a.fault_rate:
            return
        kind = self.rng.choice(a.faults.split(','))
        n = self.rng.randrange(a.chunkservers)
        if kind == 'pause-master' and a.master_pause_seconds > 0:
            # A master pause is bounded in time, not in steps: a step waits for the master.
            if self.timer is None or not self.timer.is_alive():
                self.control(kind, 0)
                self.timer = threading.Timer(a.master_pause_seconds, self.control, ('resume-master', 0))
                self.timer.start()
            return
        undo = {'pause-chunkserver': 'resume-chunkserver', 'stop-chunkserver': 'start-chunkserver',
                'kill-chunkserver': 'start-chunkserver', 'pause-master': 'resume-master'}[kind]
        self.control(kind, n)
        self.fault = (undo, n, self.rng.randint(1, a.fault_steps))

    def control(self, verb, n):
        cmd = [a for a in [self.a.testbed, '--control', self.a.control, verb] if a]
        if 'chunkserver' in verb:
            cmd.append(str(n))
        out = subprocess.run(cmd, capture_output=True, text=True)
        self.log(f"FAULT {verb} {n if 'chunkserver' in verb else ''}: {out.stdout.strip()[:80]}")
        if out.returncode != 0:
            raise RuntimeError(f"control {verb} failed: {out.stdout} {out.stderr}")

    # ---- main loop
    def one_step(self, funcs, weights):
        self.rng.choices(funcs, weights)[0]()
        if self.step % self.a.check_every == 0:
            if 'stat' not in self.a.skip.split(','):
                self.op_stat()
            self.check_all()

    def run(self):
        ops = [(self.op_write, 30), (self.op_read, 25), (self.op_truncate, 6), (self.op_append, 6),
               (self.op_mmap, self.a.mmap_weight), (self.op_fsync, 5), (self.op_reopen, 4),
               (self.op_fallocate, 4), (self.op_copy, 4), (self.op_stat, 6)]
        ops = [(f, w) for f, w in ops if w > 0 and f.__name__[3:] not in self.a.skip.split(',')]
        funcs, weights = zip(*ops)
        for path in self.a.files[:1]:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
            os.close(fd)
        try:
            while self.step < self.a.ops:
                self.step += 1
                self.fault_tick()
                self.guard(lambda: self.one_step(funcs, weights), None, None)
            self.close_all()
            self.open_all()
            self.check_all("final read after reopen")
        except (Mismatch, OSError) as e:
            print(f"FAIL seed={self.a.seed} step={self.step}: {type(e).__name__}: {e}", flush=True)
            print("last steps:\n  " + "\n  ".join(self.history), flush=True)
            return 1
        finally:
            if self.fault is not None:
                self.control(self.fault[0], self.fault[1])
            if self.timer is not None:
                self.timer.join()
            self.close_all()
        print(f"ok seed={self.a.seed} ops={self.a.ops} size={len(self.model)} failed-calls={self.failures} "
              f"unsupported={sorted(map(str, self.unsupported))}", flush=True)
        for note in self.notes:
            print(f"  failed call: {note}", flush=True)
        return 0


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--files', nargs='+', required=True, help='one path per descriptor (same file)')
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--seeds', type=int, default=1, help='run this many seeds from --seed on')
    p.add_argument('--ops', type=int, default=2000)
    p.add_argument('--max-io', type=int, default=3 << 20)
    p.add_argument('--max-len', type=int, default=16 << 20)
    p.add_argument('--check-every', type=int, default=50)
    p.add_argument('--mmap-weight', type=int, default=5)
    p.add_argument('--skip', default='', help='comma-separated operations to leave out (e.g. mmap,copy)')
    p.add_argument('--alternate', action='store_true', help='one descriptor open at a time (close-to-open)')
    p.add_argument('--no-sync-on-close', dest='sync_on_close', action='store_false',
                   help='with --alternate, close without fsync (for mounts with --flush-on-close)')
    p.add_argument('--control', help='cluster directory for qar-testbed --control faults')
    p.add_argument('--testbed', default='qar-testbed')
    p.add_argument('--chunkservers', type=int, default=6)
    p.add_argument('--faults', default='pause-chunkserver,stop-chunkserver')
    p.add_argument('--fault-rate', type=float, default=0.02)
    p.add_argument('--fault-steps', type=int, default=20)
    p.add_argument('--master-pause-seconds', type=float, default=0,
                   help='a pause-master fault lasts this long (wall clock), resumed by a timer thread')
    p.add_argument('--resync-seconds', type=float, default=90,
                   help='how long a read-back after a failed call is retried (wall clock)')
    p.add_argument('--verbose', action='store_true')
    a = p.parse_args()
    rc = 0
    first = a.seed
    for s in range(first, first + a.seeds):
        a.seed = s
        rc |= Run(a).run()
        if rc and a.seeds > 1:
            break
    return rc


if __name__ == '__main__':
    sys.exit(main())
