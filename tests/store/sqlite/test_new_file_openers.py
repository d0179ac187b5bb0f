"""Processes that open one new SQLite file at the same moment all open it."""
import os
import subprocess
import sys

# Eight openers, as a service starting its workers on a new deployment; several new files in a row,
# since a single start together does not always meet the race.
OPENERS = 8
FILES = 12

# One opener: after the import it says so, then for each file waits at that file's barrier (the
# end of a pipe the test closes for all openers at once), opens an engine on the file, closes it
# and answers "ok" or the error.
OPENER = r"""
import os, sys
import quarn_dizoziz as q
barriers = [int(fd) for fd in sys.argv[2:]]
print("ready", flush=True)
for i, fd in enumerate(barriers):
    os.read(fd, 1)
    try:
        engine = q.Engine(f"sqlite://{sys.argv[1]}/{i}.db", "k")
        engine.close()
        print("ok", flush=True)
    except Exception as e:
        print(f"{type(e).__name__}: {e}", flush=True)
"""


def test_processes_opening_a_new_file_together_all_open_it(tmp_path):
    barriers = [os.pipe() for _ in range(FILES)]
    env = dict(os.environ, QUARN_DIZOZIZ_KEYRING_PATH_OK="1")
    readers = [r for r, _ in barriers]
    openers = [
        subprocess.Popen([sys.executable, "-c", OPENER, str(tmp_path), *map(str, readers)], pass_fds=readers,
                         stdout=subprocess.PIPE, text=True, env=env)
        for _ in range(OPENERS)
    ]
    for r in readers:
        os.close(r)
    answers = []
    released = 0
    try:
        assert [p.stdout.readline() for p in openers] == ["ready\n"] * OPENERS
        for i, (_, w) in enumerate(barriers):
            # Every opener is waiting at this file's barrier: closing it lets them all go at once.
            os.close(w)
            released += 1
            answers.append((i, sorted(p.stdout.readline().strip() for p in openers)))
    finally:
        for _, w in barriers[released:]:
            os.close(w)
        for p in openers:
            p.wait(timeout=120)
    assert answers == [(i, ["ok"] * OPENERS) for i in range(FILES)]
    assert [p.returncode for p in openers] == [0] * OPENERS
