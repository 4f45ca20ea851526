#!/usr/bin/env python3
"""CPU seconds of a command and of every process it leaves behind, by process.

    cputree.py [--threads] [--tests FILE] [--top N] command args...

The page's end-to-end tests start Chromium, whose zygotes, renderers and GPU
process outlive the browser's own process: they are reparented when it
closes, so a parent's "children" CPU figure never sees them. This tool runs
the command through scripts/reaper.py, the test script's child subreaper, so
such processes are reparented to it and their CPU time reaches this tool
when it reaps the reaper: the "exact" total it prints holds every process of
the command's tree. The breakdown by kind of process (Chromium's
--type, the program's name otherwise) comes from /proc, read every 50 ms: a
process loses at most its last 50 ms there ("sampled").

--threads adds Chromium's threads (the GPU process's display compositor, a
renderer's main thread, its pool). --tests FILE, with node's test runner
writing FILE through scripts/cputree-reporter.mjs, gives each test the CPU
time the whole tree spent from its start to its end: run the tests one at a
time (--test-concurrency=1) for that to mean anything.

    cd ui && ZARVO_IPC_STDIO=... taskset -c 2,3 python3 ../scripts/cputree.py \\
      --tests /tmp/t.jsonl node --test --test-concurrency=1 \\
      --test-reporter=../scripts/cputree-reporter.mjs --test-reporter-destination=/tmp/t.jsonl \\
      --test-reporter=spec --test-reporter-destination=stdout e2e/home.e2e.test.mjs
"""
import bisect
import collections
import json
import os
import sys
import time

TCK = os.sysconf("SC_CLK_TCK")
REAPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reaper.py")

args = sys.argv[1:]
tests_file = None
threads = False
top = 25
while args and args[0].startswith("--"):
    if args[0] == "--tests":
        tests_file, args = args[1], args[2:]
    elif args[0] == "--threads":
        threads, args = True, args[1:]
    elif args[0] == "--top":
        top, args = int(args[1]), args[2:]
    else:
        break
if not args:
    sys.exit(__doc__)

t0 = time.time()
child = os.fork()
if child == 0:
    os.execv(sys.executable, [sys.executable, REAPER, *args])

ours = {child}
ticks = {}  # (pid, start time) -> (user + system, system)
labels = {}  # (pid, start time) -> kind of process
thread_ticks = {}  # (pid, start time, tid) -> (thread name, user + system)
timeline = []  # (wall ms, the tree's CPU ticks seen so far)


def label(comm, cmd):
    # Chromium rewrites its children's command line as one string.
    words = b" ".join(cmd).split(b" ")
    kinds = [w.split(b"=", 1)[1].decode() for w in words if w.startswith(b"--type=") or w.startswith(b"--utility-sub-type=")]
    if kinds:
        return f"{comm}:{','.join(kinds)}"
    return f"{comm}:browser" if comm.startswith("chrom") else comm


def provisional(lab):
    # A zygote's fresh child shows the zygote's command line until it sets its own.
    return ":zygote" in lab or lab.endswith(":browser") or lab == "exe"


def scan():
    info = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            stat = open(f"/proc/{name}/stat").read()
            cmd = open(f"/proc/{name}/cmdline", "rb").read().split(b"\0")
        except OSError:
            continue  # gone meanwhile
        f = stat[stat.rindex(")") + 2:].split()
        info[int(name)] = (stat[stat.index("(") + 1:stat.rindex(")")], int(f[1]), int(f[11]), int(f[12]), f[19], cmd)
    # A process of the tree that ended gives its pid back: another program's
    # process may get it, and its children are not ours.
    ours.intersection_update(info)
    grew = True
    while grew:
        grew = False
        for pid, (_, ppid, *_rest) in info.items():
            if pid not in ours and ppid in ours:
                ours.add(pid)
                grew = True
    for pid, (comm, _, ut, st, start, cmd) in info.items():
        if pid not in ours:
            continue
        key = (pid, start)
        lab = label(comm, cmd)
        if key not in labels or provisional(labels[key]):
            labels[key] = lab
        ticks[key] = (ut + st, st)
        if threads and comm.startswith("chrom"):
            try:
                for tid in os.listdir(f"/proc/{pid}/task"):
                    ts = open(f"/proc/{pid}/task/{tid}/stat").read()
                    tf = ts[ts.rindex(")") + 2:].split()
                    thread_ticks[(pid, start, tid)] = (ts[ts.index("(") + 1:ts.rindex(")")], int(tf[11]) + int(tf[12]))
            except OSError:
                pass
    timeline.append((time.time() * 1000, sum(t for t, _ in ticks.values())))


# The reaper waits for (and in the end stops) whatever the command leaves
# behind; once it has ended, every process of the tree has been reaped.
while True:
    scan()
    pid, st = os.waitpid(child, os.WNOHANG)
    if pid == child:
        status = os.waitstatus_to_exitcode(st)
        status = 128 - status if status < 0 else status
        break
    time.sleep(0.05)

out = sys.stderr
times = os.times()
by_kind = collections.defaultdict(lambda: [0.0, 0.0, 0])
for key, (t, st) in ticks.items():
    row = by_kind[labels[key]]
    row[0] += t / TCK
    row[1] += st / TCK
    row[2] += 1
for lab, (cpu, sys_cpu, n) in sorted(by_kind.items(), key=lambda kv: -kv[1][0])[:top]:
    print(f"CPU {cpu:8.1f} (system {sys_cpu:6.1f}) processes {n:4d} {lab}", file=out)
print(
    f"CPU sampled {sum(r[0] for r in by_kind.values()):.1f} exact {times.children_user + times.children_system:.1f}"
    f" (user {times.children_user:.1f} system {times.children_system:.1f}) wall {time.time() - t0:.1f} s",
    file=out,
)

if threads:
    by_thread = collections.defaultdict(float)
    for (pid, start, _), (name, t) in thread_ticks.items():
        by_thread[(labels.get((pid, start), "?"), name)] += t / TCK
    for (lab, name), cpu in sorted(by_thread.items(), key=lambda kv: -kv[1])[:top]:
        print(f"THREAD {cpu:8.1f} {lab} / {name}", file=out)

if tests_file and os.path.exists(tests_file) and timeline:
    walls = [w for w, _ in timeline]

    def cpu_at(ms):
        return timeline[min(bisect.bisect_left(walls, ms), len(timeline) - 1)][1] / TCK

    started = {}
    rows = []
    for line in open(tests_file):
        e = json.loads(line)
        key = (e["file"], e["name"], e["nesting"])
        if e["type"] == "test:dequeue":
            started[key] = e["t"]
        elif e["type"] == "test:complete" and key in started:
            name = f"(file) {os.path.basename(e['name'])}" if e["name"] == e["file"] else e["name"]
            rows.append((cpu_at(e["t"]) - cpu_at(started[key]), (e["t"] - started[key]) / 1000, e["nesting"], name))
    for cpu, wall, nesting, name in sorted(rows, key=lambda r: -r[0]):
        print(f"TEST {cpu:7.1f} CPU s {wall:6.1f} s {'  ' * nesting}{name}", file=out)

sys.exit(status)
