"""The collection is imported as ansible_collections.mymac.fleet from the
source tree, whose collections/ directory holds ansible_collections/,
through Ansible's own collection loader, as ansible-test sets it up: the
action plugins import Ansible, which would otherwise install a loader
that knows only the configured collection paths."""

import os
import sys
import time

import pytest

from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

COLLECTIONS = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 5))
sys.path.insert(0, COLLECTIONS)
_AnsibleCollectionFinder(paths=[COLLECTIONS])._install()


@pytest.fixture
def zone():
    """Sets the controller's time zone (TZ) for the rest of the test:
    zone("America/New_York")."""
    saved = os.environ.get("TZ")

    def set_zone(name):
        os.environ["TZ"] = name
        time.tzset()
    yield set_zone
    if saved is None:
        os.environ.pop("TZ", None)
    else:
        os.environ["TZ"] = saved
    time.tzset()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    """In CI (CI=true), where every test must run, a skipped test fails,
    as tests/helpers/need makes a missing tool fail there."""
    outcome = yield
    report = outcome.get_result()
    if report.skipped and os.environ.get("CI") == "true" and not hasattr(report, "wasxfail"):
        reason = report.longrepr[2] if isinstance(report.longrepr, tuple) else str(report.longrepr)
        report.outcome = "failed"
        report.longrepr = f"skipped in CI: {reason}"
