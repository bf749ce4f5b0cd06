#!/usr/bin/python3
"""Runs one desktop's checks inside a private session (run.sh puts it in one): starts the
desktop, the local service and, for each check, the app; prints "ok NAME" or "FAIL NAME" per
check. `--list DESKTOP` gives the checks' names and time limits, `--bus-services DESKTOP` the
bus names whose services the desktop's private session bus must be able to start (its module's
BUS_SERVICES: the session's bus offers only those of the machine's services).
Usage: run_desktop.py BUILD_DIR ARTEFACTS_DIR DESKTOP [CHECK...] | run_desktop.py --list DESKTOP
       | run_desktop.py --bus-services DESKTOP"""

import importlib
import os
import signal
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import common  # noqa: E402
from harness import waiting  # noqa: E402


class CheckTimeout(AssertionError):
    pass


def _on_alarm(_signum, _frame):
    raise CheckTimeout("the check's time limit was reached")


def desktop_module(name):
    return importlib.import_module(name)


def run_check(run, check, artefacts):
    started = time.monotonic()
    waiting.scenario_deadline = started + check.limit - 5
    signal.signal(signal.SIGALRM, _on_alarm)
    signal.alarm(int(check.limit))
    failure = None
    print(f"--- {check.name}", flush=True)
    try:
        check.fn(run)
    except BaseException as error:  # a check's fault, whatever it is, is that check's failure
        failure = traceback.format_exc()
        if isinstance(error, KeyboardInterrupt):
            raise
    finally:
        signal.alarm(0)
    seconds = time.monotonic() - started
    if failure is not None:
        with open(os.path.join(artefacts, f"{check.name}-failure.txt"), "w",
                  encoding="utf-8") as out:
            out.write(failure)
        print(failure, flush=True)
        try:
            run.shot(f"{check.name}-failure")
        except Exception as error:
            print(f"(no screenshot of the failure: {error})", flush=True)
    try:
        run.clean_up()
    except Exception:
        print("(clean-up after the check failed)\n" + traceback.format_exc(), flush=True)
    verdict = "ok  " if failure is None else "FAIL"
    print(f"{verdict}  {check.name}  {seconds:.1f} s", flush=True)
    return failure is None


def main(argv):
    if argv[1:2] == ["--list"]:
        for check in desktop_module(argv[2]).CHECKS:
            print(check.name, int(check.limit))
        return 0
    if argv[1:2] == ["--bus-services"]:
        print(" ".join(getattr(desktop_module(argv[2]), "BUS_SERVICES", ())))
        return 0
    build_dir, artefacts, name = os.path.abspath(argv[1]), os.path.abspath(argv[2]), argv[3]
    wanted = set(argv[4:])
    module = desktop_module(name)
    checks = [c for c in module.CHECKS if not wanted or c.name in wanted]
    os.makedirs(artefacts, exist_ok=True)
    desktop = module.make_desktop(artefacts)
    run = None
    # The app's entry is in place before the desktop starts, as an installed app's is: a shell
    # reads its applications at start and may not notice one that appears later.
    common.install_link_handlers(os.path.join(build_dir, "host", "hourglade"))
    # The tray icon as the package installs it, for the checks of the installed app.
    common.install_tray_icon()
    try:
        desktop.start()
        run = common.Run(build_dir, artefacts, desktop)
        results = [run_check(run, check, artefacts) for check in checks]
    finally:
        if run is not None:
            run.close()
        desktop.close()
    return 0 if all(results) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
