#!/usr/bin/python3
"""Stands in for rclone in the fault drills: notes each call in the events file, applies the first rule of
the control file that matches the call, and otherwise hands over to the real rclone.

Environment: KESTRUN_DRILL_REAL_RCLONE (the real program), KESTRUN_DRILL_CONTROL (a JSON file, read at each
call so that a drill can change it while a cycle runs), KESTRUN_DRILL_EVENTS (appended to, one line a
record: "start <pid> <args>", "fault <pid> <kind>", "hanging <pid>", "ran <pid> <status>" (the real
rclone's run before a hang), "edited <pid> <path>", "end <pid> <status>" (a fault that ends by itself)).

A rule: {"when": [words every one of which is an argument], "arg_contains": "text some argument holds",
"fault": "hang" | "hang_after_run" | "fail_after" | "cut" | "sleep" | "edit_cloud" | "unsized", "entries": N,
"seconds": S, "path": "/file/to/write", "content": "what to write", "suffix": "names listed without a size",
"times": how many matching calls it takes (absent: all)}.

"unsized" runs the real listing and gives every file whose name ends with "suffix" the size -1, as Google
Drive lists its own documents.
"""
import fcntl
import json
import os
import signal
import subprocess
import sys
import time

real = os.environ["KESTRUN_DRILL_REAL_RCLONE"]
control_path = os.environ.get("KESTRUN_DRILL_CONTROL", "")
events_path = os.environ.get("KESTRUN_DRILL_EVENTS", "")
args = sys.argv[1:]
pid = os.getpid()


def note(line):
    if not events_path:
        return
    # One write per record, appended: concurrent calls never interleave within a line.
    text = (line.replace("\n", "\\n") + "\n").encode("utf-8", "surrogateescape")
    fd = os.open(events_path, os.O_WRONLY | os.O_APPEND | os.O_CREAT, 0o600)
    try:
        os.write(fd, text)
    finally:
        os.close(fd)


def matches(rule):
    if any(word not in args for word in rule.get("when", [])):
        return False
    needle = rule.get("arg_contains", "")
    return not needle or any(needle in arg for arg in args)


def take_rule():
    """The first matching rule that has calls left, its count taken under a lock."""
    if not control_path or not os.path.exists(control_path):
        return None
    with open(control_path, "r+", encoding="utf-8") as control:
        fcntl.flock(control, fcntl.LOCK_EX)
        text = control.read()
        if not text.strip():
            return None
        rules = json.loads(text).get("rules", [])
        for index, rule in enumerate(rules):
            if not matches(rule):
                continue
            counter = f"{control_path}.taken.{index}"
            taken = int(open(counter).read()) if os.path.exists(counter) else 0
            if "times" in rule and taken >= rule["times"]:
                continue
            with open(counter, "w") as out:
                out.write(str(taken + 1))
            return rule
    return None


def hang_forever():
    note(f"hanging {pid}")
    while True:
        signal.pause()


def listing_lines(child):
    """The real listing's lines: "[", one entry a line (a comma after all but the last), "]"."""
    for raw in child.stdout:
        yield raw


def pass_entries(child, count):
    """Copies the header and the first `count` entries of the real listing; the entries without their commas."""
    passed = []
    for raw in listing_lines(child):
        stripped = raw.strip()
        if stripped.startswith(b"{"):
            if len(passed) == count:
                break
            passed.append(stripped.rstrip(b","))
    return passed


def write_out(data):
    sys.stdout.buffer.write(data)
    sys.stdout.buffer.flush()


def main():
    note("start " + str(pid) + " " + " ".join(args))
    rule = take_rule()
    if rule is None:
        os.execv(real, [real] + args)
    fault = rule["fault"]
    note(f"fault {pid} {fault}")
    if fault == "hang" and "entries" not in rule:
        hang_forever()
    if fault == "hang_after_run":
        # The work done, the answer never given: what a crash between a transfer and its record sees.
        status = subprocess.call([real] + args)
        note(f"ran {pid} {status}")
        hang_forever()
    if fault == "sleep":
        time.sleep(rule["seconds"])
        os.execv(real, [real] + args)
    if fault == "edit_cloud":
        target = rule["path"]
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w", encoding="utf-8", newline="") as out:
            out.write(rule["content"])
        note(f"edited {pid} {target}")
        os.execv(real, [real] + args)

    if fault == "unsized":
        child = subprocess.run([real] + args, stdout=subprocess.PIPE)
        if child.returncode != 0:
            write_out(child.stdout)
            sys.exit(child.returncode)
        entries = json.loads(child.stdout or b"[]")
        for entry in entries:
            if not entry.get("IsDir") and entry.get("Name", "").endswith(rule["suffix"]):
                entry["Size"] = -1
        lines = [json.dumps(entry, ensure_ascii=False).encode("utf-8", "surrogateescape") for entry in entries]
        write_out(b"[\n" + b",\n".join(lines) + (b"\n" if lines else b"") + b"]\n")
        note(f"end {pid} 0")
        sys.exit(0)

    # The listing faults: the real listing runs, and only part of it comes out.
    count = int(rule.get("entries", 0))
    child = subprocess.Popen([real] + args, stdout=subprocess.PIPE)
    passed = pass_entries(child, count)
    if fault == "cut":
        # A well-formed shorter listing and a success: what a provider that silently drops entries gives.
        write_out(b"[\n" + b",\n".join(passed) + b"\n]\n")
        child.kill()
        child.wait()
        note(f"end {pid} 0")
        sys.exit(0)
    write_out(b"[\n" + b"".join(entry + b",\n" for entry in passed))
    if fault == "hang":
        hang_forever()
    if fault == "fail_after":
        child.kill()
        child.wait()
        sys.stderr.write(f"ERROR : drill: listing failed after {count} entries\n")
        sys.stderr.flush()
        note(f"end {pid} 1")
        sys.exit(1)
    sys.stderr.write(f"drill rclone: unknown fault {fault!r}\n")
    sys.exit(2)


main()
