"""Stops a stack when the process that owns it dies (a test that crashed before its clean-up),
so aborted test runs leave no servers behind. Started by `dev/stack up --owner-pid PID`.

    python3 -m talvex_dev.warden STACK_DIR OWNER_PID OWNER_START_TIME"""
import sys
import time
from pathlib import Path

from .files import read_json
from .services import start_time, stop

POLL_SECONDS = 0.5


def main(argv):
    stack_dir, owner, owner_start = Path(argv[0]), int(argv[1]), argv[2]
    info_path = stack_dir / "stack.json"
    while start_time(owner) == owner_start:
        time.sleep(POLL_SECONDS)
    if not info_path.exists():
        return 0
    info = read_json(info_path)
    for name, pid in info.get("pids", {}).items():
        if name != "warden":
            stop(pid, info.get("pidStartTimes", {}).get(name))
    info_path.unlink(missing_ok=True)
    print(f"warden: owner {owner} is gone; stopped the stack in {stack_dir}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
