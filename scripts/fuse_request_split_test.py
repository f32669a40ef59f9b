#!/usr/bin/env python3
"""The request split reads perf's lines and times the phases of each request on its own thread."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fuse_request_split as frs  # noqa: E402

FUSE = 4
MASTER = 7

# Thread 11 serves a request that asks the master (its send is a sendmsg); thread 12 one answered
# without the master, interleaved with 11; thread 13 is a dispatcher that reads and sends but never
# answers the kernel; thread 14 sends with writev to the master and answers with write.
LINES = """
   11 100.000010:   syscalls:sys_enter_read: fd: 0x00000004, buf: 0x7f00, count: 0x21000
   12 100.000020:   syscalls:sys_enter_read: fd: 0x00000004, buf: 0x7f01, count: 0x21000
   13 100.000030:   syscalls:sys_enter_read: fd: 0x00000009, buf: 0x7f02, count: 0x2000
   11 100.000100:   syscalls:sys_exit_read: 0x34
   13 100.000110:   syscalls:sys_exit_read: 0x8
   11 100.000117:   syscalls:sys_enter_sendmsg: fd: 0x00000007, msg: 0x7f04, flags: 0x00004000
   13 100.000120:   syscalls:sys_enter_sendmsg: fd: 0x00000007, msg: 0x7f03, flags: 0x00004000
   11 100.000150:   syscalls:sys_enter_read: fd: 0x00000007, buf: 0x7f06, count: 0x2000
   11 100.000160:   syscalls:sys_exit_read: 0x47
   11 100.000169:   syscalls:sys_enter_writev: fd: 0x00000004, vec: 0x7f07, vlen: 0x00000002
   12 100.000200:   syscalls:sys_exit_read: 0x38
   12 100.000203:   syscalls:sys_enter_writev: fd: 0x00000004, vec: 0x7f05, vlen: 0x00000002
   14 100.000300:   syscalls:sys_enter_read: fd: 0x00000004, buf: 0x7f08, count: 0x21000
   14 100.000400:   syscalls:sys_exit_read: 0x34
   14 100.000405:   syscalls:sys_enter_writev: fd: 0x00000007, vec: 0x7f09, vlen: 0x00000001
   14 100.000406:   syscalls:sys_enter_sendmsg: fd: 0x00000007, msg: 0x7f0a, flags: 0x00004000
   14 100.000430:   syscalls:sys_exit_read: 0x47
   14 100.000433:   syscalls:sys_exit_read: 0x10
   14 100.000441:   syscalls:sys_enter_write: fd: 0x00000004, buf: 0x7f0b, count: 0x90
"""


def close(a, b):
    return abs(a - b) < 1e-6


def main():
    failures = []
    records = [r for r in (frs.parse_line(line) for line in LINES.splitlines()) if r is not None]
    if records[0] != ("11", 100.00001, "syscalls:sys_enter_read", FUSE):
        failures.append("first line parsed as %r" % (records[0],))
    if records[3][3] is not None:
        failures.append("an exit line has no descriptor, got %r" % (records[3],))
    durations = frs.split(records, {FUSE})
    expected = {
        "kernel -> send": [17.0, 5.0],
        "send -> reply read": [43.0, 25.0],
        "reply read -> answer": [9.0, 11.0],
        "kernel -> answer": [69.0, 3.0, 41.0],
    }
    for phase, values in expected.items():
        got = durations[phase]
        if len(got) != len(values) or not all(close(a, b) for a, b in zip(got, values)):
            failures.append("%s: %r, expected %r" % (phase, got, values))
    # A daemon without /dev/fuse among the descriptors answers nothing.
    if any(frs.split(records, {MASTER + 100}).values()):
        failures.append("requests found without the daemon's /dev/fuse descriptor")
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
