#!/usr/bin/env python3
"""Kills the writer or the client in the middle of seeded random writes and checks what survives.

A child process writes (pwrite, O_APPEND write, ftruncate, fsync, close and reopen) and tells the
parent over a pipe what it is about to do and when each call returned. After the --kill-after-th
message the parent sends SIGKILL to the child (--kill writer) or to the client whose process id
is in --client-pid-file (--kill client); the moment is a message count, so a seed replays it.

- writer killed: the client lives on, so every call that returned must be in the file exactly and
  the one in flight gives old or new bytes; checked through the mount, and again after --remount.
- client killed: --remount is run (it must unmount the dead mount and mount afresh); every byte
  acknowledged by a returned fsync (or close, with --close-syncs) must be there; any other byte is
  the last synced value, a value written since, or zero after a size change since, never another.
"""
import argparse
import os
import pickle
import random
import signal
import struct
import subprocess
import sys


def send(w, msg):
    data = pickle.dumps(msg)
    os.write(w, struct.pack('<I', len(data)) + data)


def recv(f):
    head = f.read(4)
    if len(head) < 4:
        return None
    (n,) = struct.unpack('<I', head)
    body = f.read(n)
    # A writer killed while sending leaves a cut message: the call it announced never began.
    return pickle.loads(body) if len(body) == n else None


def writer(a, w):
    rng = random.Random(a.seed)
    size = 0
    fd = os.open(a.file, os.O_RDWR)
    try:
        for step in range(a.ops):
            r = rng.random()
            if r < 0.6:
                off = rng.randrange(size + (1 << 18))
                buf = rng.randbytes(rng.randint(1, a.max_io))
                send(w, ('write', step, off, buf))
                os.pwrite(fd, buf, off)
                size = max(size, off + len(buf))
            elif r < 0.68:
                buf = rng.randbytes(rng.randint(1, 1 << 16))
                send(w, ('write', step, size, buf))
                afd = os.open(a.file, os.O_WRONLY | os.O_APPEND)
                os.write(afd, buf)
                os.close(afd)
                size += len(buf)
            elif r < 0.76:
                new = rng.randrange(size + (1 << 19))
                send(w, ('truncate', step, new))
                os.ftruncate(fd, new)
                size = new
            elif r < 0.92:
                send(w, ('fsync', step))
                os.fsync(fd)
            else:
                send(w, ('close', step))
                os.close(fd)
                fd = os.open(a.file, os.O_RDWR)
            send(w, ('done', step))
    except OSError as e:
        send(w, ('error', str(e)))
        os._exit(3)
    os._exit(0)


class Checker:
    def __init__(self, a):
        self.a = a
        self.model = bytearray()
        self.synced = bytearray()
        self.since = []  # ops after the last acknowledged sync: ('write', off, buf) / ('size',)
        self.pending = None

    def apply(self, op):
        if op[0] == 'write':
            _, _, off, buf = op
            if off > len(self.model):
                self.model.extend(bytes(off - len(self.model)))
            self.model[off:off + len(buf)] = buf
        elif op[0] == 'truncate':
            new = op[2]
            del self.model[new:]
            self.model.extend(bytes(new - len(self.model)))

    def note(self, op):
        if op[0] == 'write':
            self.since.append(('write', op[2], op[3]))
        if op[0] == 'truncate' or op[0] == 'write':
            self.since.append(('size',))

    def feed(self, msg):
        kind = msg[0]
        if kind == 'done':
            op = self.pending
            self.pending = None
            self.apply(op)
            if op[0] == 'fsync' or (op[0] == 'close' and self.a.close_syncs):
                self.synced = bytearray(self.model)
                self.since = []
        elif kind != 'error':
            self.pending = msg
            self.note(msg)

    def exact(self, got, label):
        if got == bytes(self.model):
            return True
        if self.pending is not None and self.pending[0] in ('write', 'truncate'):
            alt = Checker(self.a)
            alt.model = bytearray(self.model)
            alt.apply(self.pending)
            if got == bytes(alt.model):
                return True
            return self.loose(got, label, self.model, [('write', self.pending[2], self.pending[3])]
                              if self.pending[0] == 'write' else [('size',)])
        print(f"FAIL {label}: {len(got)} bytes, model {len(self.model)}; {self.first_diff(got, self.model)}")
        return False

    @staticmethod
    def first_diff(got, want):
        k = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
        return f"first difference at {k}"

    def loose(self, got, label, base, since):
        resized = any(s[0] == 'size' for s in since)
        if len(got) != len(base) and not resized:
            print(f"FAIL {label}: size {len(got)}, synced size {len(base)} and no size change since")
            return False
        writes = [s for s in since if s[0] == 'write']
        for k in range(len(got)):
            g = got[k]
            if k < len(base) and g == base[k]:
                continue
            if g == 0 and (resized or k >= len(base)):
                continue
            if any(off <= k < off + len(buf) and buf[k - off] == g for _, off, buf in writes):
                continue
            print(f"FAIL {label}: byte {k} is {g:#x}: not the synced byte "
                  f"{base[k] if k < len(base) else None}, nor written since, nor zero after a resize")
            return False
        return True


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--file', required=True)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--ops', type=int, default=400)
    p.add_argument('--max-io', type=int, default=1 << 20)
    p.add_argument('--kill', choices=['writer', 'client'], required=True)
    p.add_argument('--kill-after', type=int, help='messages before the kill (default: seeded)')
    p.add_argument('--client-pid-file')
    p.add_argument('--remount', help='shell command: unmount and mount afresh')
    p.add_argument('--close-syncs', action='store_true', help='the client flushes on close')
    a = p.parse_args()
    rng = random.Random(a.seed * 7919 + 1)
    kill_after = a.kill_after if a.kill_after is not None else rng.randrange(10, 2 * a.ops)
    fd = os.open(a.file, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    os.fsync(fd)
    os.close(fd)
    r, w = os.pipe()
    child = os.fork()
    if child == 0:
        os.close(r)
        writer(a, w)
    os.close(w)
    chk = Checker(a)
    f = os.fdopen(r, 'rb')
    count = 0
    killed = False
    while True:
        msg = recv(f)
        if msg is None:
            break
        chk.feed(msg)
        count += 1
        if count == kill_after and not killed:
            killed = True
            if a.kill == 'writer':
                os.kill(child, signal.SIGKILL)
            else:
                os.kill(int(open(a.client_pid_file).read()), signal.SIGKILL)
    os.waitpid(child, 0)
    print(f"seed={a.seed} killed {a.kill} after {count} of {kill_after} messages; in flight: "
          f"{chk.pending[0] if chk.pending else None}; model size {len(chk.model)}, synced {len(chk.synced)}")
    ok = True
    if a.kill == 'writer':
        with open(a.file, 'rb', buffering=0) as f2:
            ok = chk.exact(f2.read(), 'writer killed, same mount')
    if a.remount:
        subprocess.run(a.remount, shell=True, check=True)
    if a.kill == 'writer' and a.remount:
        with open(a.file, 'rb', buffering=0) as f2:
            ok &= chk.exact(f2.read(), 'writer killed, fresh mount')
    if a.kill == 'client':
        with open(a.file, 'rb', buffering=0) as f2:
            got = f2.read()
        since = list(chk.since)
        if chk.pending is not None and chk.pending[0] == 'write':
            since.append(('write', chk.pending[2], chk.pending[3]))
        if chk.pending is not None and chk.pending[0] == 'truncate':
            since.append(('size',))
        ok = chk.loose(got, 'client killed, fresh mount', chk.synced, since)
        print(f"  fresh mount reads {len(got)} bytes; equal to synced: {got == bytes(chk.synced)}, "
              f"to last model: {got == bytes(chk.model)}")
    print("PASS" if ok else "FAIL", flush=True)
    return 0 if ok else 1


if __name__ == '__main__':
    sys.exit(main())
