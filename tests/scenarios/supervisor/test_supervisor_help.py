"""The README's `orvanta-supervisor --help`: it lists the options and starts nothing."""
import os
import subprocess

from box import TREE


def test_help_lists_the_options_and_starts_nothing():
    r = subprocess.run([os.path.join(TREE, "bin", "orvanta-supervisor"), "--help"],
                       capture_output=True, text=True, timeout=10)
    assert "Usage: orvanta-supervisor" in r.stderr
    for option in ("--root=DIR", "--config=FILE", "--log-dir=DIR", "--once", "--help"):
        assert option in r.stderr
    assert "started" not in r.stderr
    assert not os.path.exists("/run/orvanta/config.conf")
