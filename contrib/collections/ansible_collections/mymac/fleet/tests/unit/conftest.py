"""The collection is imported as ansible_collections.mymac.fleet from the
source tree, whose collections/ directory holds ansible_collections/,
through Ansible's own collection loader, as ansible-test sets it up: the
action plugins import Ansible, which would otherwise install a loader
that knows only the configured collection paths."""

import os
import sys

from ansible.utils.collection_loader._collection_finder import _AnsibleCollectionFinder

COLLECTIONS = os.path.abspath(os.path.join(os.path.dirname(__file__), *[os.pardir] * 5))
sys.path.insert(0, COLLECTIONS)
_AnsibleCollectionFinder(paths=[COLLECTIONS])._install()
