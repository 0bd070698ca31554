import os
import subprocess
import sys
import textwrap

PROGRAM = textwrap.dedent("""
    import os, subprocess, sys, time
    sys.path.insert(0, sys.argv[1])
    from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder
    _AnsibleCollectionFinder(paths=[sys.argv[1]])._install()
    from ansible_collections.mymac.fleet.plugins.action import run
    # A command whose own child ignores SIGTERM, as a stuck ssh may.
    child = subprocess.Popen(["sh", "-c", "trap '' TERM; sleep 300 & echo $!; wait"],
                             stdout=subprocess.PIPE, text=True)
    grandchild = int(child.stdout.readline())
    started = time.monotonic()
    run.stop_children()
    for pid in (child.pid, grandchild):
        try:
            os.kill(pid, 0)
            alive = open("/proc/%d/stat" % pid).read().split()[2] != "Z"
        except OSError:
            alive = False
        print(pid == child.pid and "child" or "grandchild", alive)
    print("seconds", round(time.monotonic() - started))
""")


def test_a_stopped_run_leaves_no_process_of_its_own():
    tree = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 7))
    done = subprocess.run([sys.executable, "-c", PROGRAM, tree],
                          capture_output=True, text=True, timeout=60, check=False)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[:2] == ["child False", "grandchild False"]
    assert int(lines[2].split()[1]) <= 5
