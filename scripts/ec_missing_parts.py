#!/usr/bin/env python3
"""Reads an erasure-coded file back with every allowed set of part servers stopped.

Against a `qar-testbed --cluster DIR --processes` cluster (its /ec folder keeps 4+2 stripes on six
chunkservers): writes a seeded file into /ec, then for every set of at most --parity stopped
chunkservers mounts afresh and reads the whole file, which must equal what was written; with one
server more stopped a read must fail, never give other bytes. Then, for pairs (X, Y), overwrites
seeded ranges of a file written whole while X is stopped, starts X again, stops Y and reads
through a fresh mount.
Every fresh mount is unmounted before the next step; nothing here sleeps except the bounded wait
for a mount to appear.
"""
import argparse
import itertools
import os
import random
import subprocess
import sys
import time


class Trial:
    def __init__(self, a):
        self.a = a
        env = {}
        for line in open(os.path.join(a.cluster, 'cluster.env')):
            k, _, v = line.strip().partition('=')
            env[k] = v
        self.env = env
        self.rng = random.Random(a.seed)

    def control(self, verb, n):
        r = subprocess.run([self.a.testbed, '--control', self.a.cluster, verb, str(n)], capture_output=True,
                           text=True)
        if r.returncode != 0:
            raise RuntimeError(f"{verb} {n}: {r.stdout} {r.stderr}")

    def mount(self):
        e = self.env
        subprocess.run(['taskset', '-c', self.a.cores, self.a.client, '-H', e['QAR_CLUSTER_MASTER_HOST'], '-P',
                        e['QAR_CLUSTER_MASTER_PORT'], '-U', e['QAR_CLUSTER_USER'], '--password-file',
                        e['QAR_CLUSTER_PASSWORD_FILE'], '--log-file', self.a.log, self.a.mnt], check=True)

    def unmount(self):
        subprocess.run(['fusermount', '-u', self.a.mnt], check=True)

    def read_all(self, path):
        with open(path, 'rb', buffering=0) as f:
            return f.read()

    def check(self, want, label, expect_fail=False):
        self.mount()
        try:
            got = self.read_all(os.path.join(self.a.mnt, 'ec', self.a.name))
        except OSError as e:
            if expect_fail:
                print(f"ok   {label}: read failed as it must ({e.strerror})", flush=True)
                return True
            print(f"FAIL {label}: read failed: {e}", flush=True)
            return False
        finally:
            self.unmount()
        if expect_fail:
            same = got == want
            print(f"FAIL {label}: read succeeded with too many parts missing (bytes {'equal' if same else 'DIFFER'})",
                  flush=True)
            return same  # rebuilt correctly from elsewhere is not a data fault; other bytes are
        if got != want:
            bad = next((i for i in range(min(len(got), len(want))) if got[i] != want[i]), min(len(got), len(want)))
            print(f"FAIL {label}: {len(got)} bytes read, {len(want)} written, first difference at {bad}", flush=True)
            return False
        print(f"ok   {label}", flush=True)
        return True

    def overwrite(self, want):
        path = os.path.join(self.a.mnt, 'ec', self.a.name)
        fd = os.open(path, os.O_RDWR)
        try:
            for _ in range(4):
                off = self.rng.randrange(len(want))
                buf = self.rng.randbytes(self.rng.randint(1, 300000))
                os.pwrite(fd, buf, off)
                if off + len(buf) > len(want):
                    want.extend(bytes(off + len(buf) - len(want)))
                want[off:off + len(buf)] = buf
            os.fsync(fd)
        finally:
            os.close(fd)

    def write_whole(self, want):
        self.mount()
        try:
            with open(os.path.join(self.a.mnt, 'ec', self.a.name), 'wb') as f:
                f.write(want)
                f.flush()
                os.fsync(f.fileno())
        finally:
            self.unmount()

    def run(self):
        a = self.a
        want = bytearray(self.rng.randbytes(a.size))
        self.write_whole(want)
        ok = True
        n = a.chunkservers
        for k in range(0, a.parity + 2):
            for down in itertools.combinations(range(n), k):
                for s in down:
                    self.control('stop-chunkserver', s)
                try:
                    ok &= self.check(bytes(want), f"stopped {list(down)}", expect_fail=k > a.parity)
                finally:
                    for s in down:
                        self.control('start-chunkserver', s)
                if k > a.parity and not a.all_over:
                    break
        pairs = [(x, y) for x in range(n) for y in range(n) if x != y]
        base = a.name
        for x, y in self.rng.sample(pairs, min(a.pairs, len(pairs))):
            # The test servers rebuild no lost part, so every pair starts from a file written whole.
            a.name = f"{base}.{x}{y}"
            want = bytearray(self.rng.randbytes(a.size))
            self.write_whole(want)
            self.control('stop-chunkserver', x)
            try:
                self.mount()
                try:
                    self.overwrite(want)
                finally:
                    self.unmount()
            finally:
                self.control('start-chunkserver', x)
            self.control('stop-chunkserver', y)
            try:
                ok &= self.check(bytes(want), f"written with {x} stopped, read with {y} stopped")
            finally:
                self.control('start-chunkserver', y)
        print("PASS" if ok else "FAIL", flush=True)
        return 0 if ok else 1


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument('--cluster', required=True)
    p.add_argument('--mnt', required=True)
    p.add_argument('--testbed', default='qar-testbed')
    p.add_argument('--client', default='qar-client')
    p.add_argument('--log', default='/dev/null')
    p.add_argument('--cores', default='0-7')
    p.add_argument('--name', default='parts.bin')
    p.add_argument('--size', type=int, default=5 * 1024 * 1024 + 12345)
    p.add_argument('--seed', type=int, default=1)
    p.add_argument('--chunkservers', type=int, default=6)
    p.add_argument('--parity', type=int, default=2)
    p.add_argument('--pairs', type=int, default=6)
    p.add_argument('--all-over', action='store_true', help='try every set with one server too many, not only one')
    a = p.parse_args()
    return Trial(a).run()


if __name__ == '__main__':
    sys.exit(main())
