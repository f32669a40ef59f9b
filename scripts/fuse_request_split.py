#!/usr/bin/env python3
"""Where the time of a FUSE daemon's requests goes, seen from its own system calls.

    fuse_request_split.py --pid PID -- COMMAND [ARGS...]

records, while COMMAND runs, the system calls of the FUSE daemon PID that bound each kernel request
(perf's syscall tracepoints; needs root): the read of /dev/fuse that hands the request over, the first
send to another socket (a master request), the first read after it (its reply) and the write of the
answer to /dev/fuse. It prints, per phase, the median and mean in microseconds over the requests:

    kernel -> send       from the request's read to the first send (callbacks, caches, building)
    send -> reply read   the exchange with the server, as the daemon waits for it
    reply read -> answer from the reply to the answer (decoding, caches, the reply to the kernel)
    kernel -> answer     the whole request, also for requests that sent nothing

Tracepoints cost about a microsecond each, so compare daemons (or builds) in the same run rather than
reading the figures as absolute. A daemon that sends nothing (a null file system) shows only the last
line, its reference."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile

EVENTS = ["syscalls:sys_enter_read", "syscalls:sys_exit_read", "syscalls:sys_enter_sendmsg",
          "syscalls:sys_enter_write", "syscalls:sys_enter_writev"]

PHASES = ["kernel -> send", "send -> reply read", "reply read -> answer", "kernel -> answer"]


def fuse_descriptors(pid):
    """The descriptors of `pid` open on /dev/fuse."""
    found = set()
    directory = "/proc/%d/fd" % pid
    for name in os.listdir(directory):
        try:
            if os.readlink(os.path.join(directory, name)) == "/dev/fuse":
                found.add(int(name))
        except OSError:
            pass
    return found


def parse_line(line):
    """(thread, seconds, event, fd or None) of one `perf script -F tid,time,event,trace` line."""
    parts = line.split()
    if len(parts) < 3:
        return None
    fd = None
    if "fd:" in parts:
        fd = int(parts[parts.index("fd:") + 1].rstrip(","), 16)
    return parts[0], float(parts[1].rstrip(":")), parts[2].rstrip(":"), fd


def split(records, fuse_fds):
    """Durations in microseconds per phase, from records (thread, seconds, event, fd) in time order."""
    durations = {phase: [] for phase in PHASES}
    threads = {}
    for thread, time, event, fd in records:
        state = threads.setdefault(thread, {})
        if event == "syscalls:sys_enter_read":
            if fd in fuse_fds:
                threads[thread] = {"waiting": True}
        elif event == "syscalls:sys_exit_read":
            if state.get("waiting"):
                threads[thread] = {"start": time}
            elif "send" in state and "reply" not in state:
                state["reply"] = time
        elif event in ("syscalls:sys_enter_sendmsg", "syscalls:sys_enter_write", "syscalls:sys_enter_writev"):
            if fd in fuse_fds:
                if "start" in state:
                    durations["kernel -> answer"].append((time - state["start"]) * 1e6)
                    if "reply" in state:
                        durations["kernel -> send"].append((state["send"] - state["start"]) * 1e6)
                        durations["send -> reply read"].append((state["reply"] - state["send"]) * 1e6)
                        durations["reply read -> answer"].append((time - state["reply"]) * 1e6)
                threads[thread] = {}
            elif "start" in state and "send" not in state:
                state["send"] = time
    return durations


def report(durations, out):
    for phase in PHASES:
        values = durations[phase]
        if values:
            out.write("  %-22s requests %6d  median %8.1f us  mean %8.1f us\n" %
                      (phase, len(values), statistics.median(values), statistics.mean(values)))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pid", type=int, required=True, help="the FUSE daemon")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="what to run while recording (after --)")
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("a command to run while recording is needed")
    fds = fuse_descriptors(args.pid)
    if not fds:
        sys.exit("process %d has no /dev/fuse open" % args.pid)
    with tempfile.TemporaryDirectory() as directory:
        data = os.path.join(directory, "perf.data")
        record = ["perf", "record", "-q", "-o", data, "-p", str(args.pid)]
        for event in EVENTS:
            record += ["-e", event]
        if subprocess.run(record + ["--"] + command).returncode != 0:
            sys.exit("perf record or the command failed")
        script = subprocess.run(["perf", "script", "-i", data, "-F", "tid,time,event,trace"],
                                capture_output=True, text=True)
    records = [r for r in (parse_line(line) for line in script.stdout.splitlines()) if r is not None]
    report(split(records, fds), sys.stdout)


if __name__ == "__main__":
    main()
