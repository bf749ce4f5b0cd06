#!/usr/bin/python3
"""Runs one scenario inside a private desktop session (run.sh puts it in one), or lists them.
Usage: run_scenario.py BUILD_DIR ARTEFACTS_DIR NAME | run_scenario.py --list"""

import os
import sys
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness import waiting  # noqa: E402
from harness.registry import SCENARIOS  # noqa: E402
from harness.world import World  # noqa: E402
import scenarios  # noqa: E402,F401  (registers every scenario)


def main(argv):
    if argv[1:] == ["--list"]:
        for name, registered in SCENARIOS.items():
            print(name, registered.limit)
        return 0
    build_dir, artefacts, name = argv[1:4]
    registered = SCENARIOS[name]
    os.makedirs(artefacts, exist_ok=True)
    # Leave some of the limit for the failure's artefacts and the clean-up.
    waiting.scenario_deadline = time.monotonic() + registered.limit - 20
    world = None
    try:
        world = World(os.path.abspath(build_dir), artefacts, registered.service_args,
                      registered.desktop)
        registered.fn(world)
        return 0
    except BaseException:
        with open(os.path.join(artefacts, "failure.txt"), "w", encoding="utf-8") as out:
            traceback.print_exc(file=out)
        traceback.print_exc()
        if world is not None:
            try:
                world.save_failure_artefacts(os.path.join(artefacts, "failure"))
            except Exception as error:
                print(f"(failure artefacts incomplete: {error})", file=sys.stderr)
        return 1
    finally:
        if world is not None:
            world.close()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
