"""Ending the processes a scenario started, and telling whether one has ended."""

import subprocess


def end_process(process, grace=5.0):
    """SIGTERM, then SIGKILL after `grace` seconds; collects the process either way."""
    if process.poll() is not None:
        return
    process.terminate()
    try:
        process.wait(grace)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


def process_ended(pid):
    """Gone, or a zombie that only waits for its parent to collect it."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True
