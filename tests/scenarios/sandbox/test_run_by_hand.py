"""Programs run by hand with a usage request or a bad command line say why and
touch nothing: no platform command, no state directory, no shared memory, no
process killed."""
import os
import shutil
import subprocess

import pytest

from box import install_real_scripts, wait_for

DECOY = "yi-wifi-client"  # a camera client name that reapclients ends


@pytest.fixture
def byhand(box):
    install_real_scripts()
    shutil.rmtree("/run/orvanta", ignore_errors=True)
    # A process that reapclients would end: /bin/sleep under a client's name.
    os.makedirs("/tmp/decoy", exist_ok=True)
    link = os.path.join("/tmp/decoy", DECOY)
    if not os.path.lexists(link):
        os.symlink("/bin/sleep", link)
    decoy = subprocess.Popen([link, "300"])
    assert wait_for(lambda: open(f"/proc/{decoy.pid}/comm").read().strip() == DECOY, timeout=5)
    yield box, decoy
    decoy.kill()
    decoy.wait()


def ended(program, timeout=20):
    """The exit status, or None while the program still runs."""
    try:
        return program.wait(timeout=timeout)
    except subprocess.TimeoutExpired:
        return None


CASES = [
    # (program in the tree, arguments, exit status, a line of its standard error)
    ("daemon/control-daemon", ["--help"], 1, "Usage: control-daemon"),
    ("daemon/control-daemon", ["-v"], 1, "Usage: control-daemon"),
    ("cams/reapclients", ["-h"], 0, "Usage: reapclients"),
    ("cams/reapclients", ["--help"], 0, "Usage: reapclients"),
    ("daemon/portflip", ["-h"], 0, "Usage: portflip"),
    ("daemon/portflip", ["--help"], 0, "Usage: portflip"),
    ("cams/osmo-wifi-client", ["-p", "0"], 1, "Camera port 0 is outside 1-65535"),
    ("cams/osmo-wifi-client", ["-d", "nohost"], 1, "Destination host nohost is not an IPv4 address"),
    ("cams/yi-wifi-client", ["--host=camera.local"], 1, "Camera host camera.local is not an IPv4 address"),
    ("cams/yi-wifi-client", ["-p", "99999"], 1, "Camera port 99999 is outside 1-65535"),
    ("cams/insta360-wifi-client", ["--dst-host=1.2.3.4.5"], 1,
     "Destination host 1.2.3.4.5 is not an IPv4 address"),
    ("cams/insta360-wifi-client", ["--port=0"], 1, "Camera port 0 is outside 1-65535"),
    ("cams/tetherlink", ["-h"], 0, "Usage: tetherlink"),
    ("cams/tetherlink", ["--help"], 0, "Usage: tetherlink"),
    ("outputs/liveserve", ["-p", "0"], 255, "Error parsing options: "),
    ("outputs/liveserve", ["-p", "99999"], 255, "Error parsing options: "),
    ("outputs/liveserve", ["--port=65536"], 255, "Error parsing options: "),
]


@pytest.mark.parametrize("relpath,args,status,line", CASES,
                         ids=[f"{os.path.basename(c[0])} {' '.join(c[1])}" for c in CASES])
def test_usage_or_reason_and_nothing_touched(byhand, relpath, args, status, line):
    box, decoy = byhand
    if relpath.endswith("liveserve"):
        args = [*args, "( videotestsrc ! x264enc ! rtph264pay name=pay0 pt=96 )"]
    p = box.start(relpath, *args, stdout=subprocess.PIPE)
    assert ended(p) == status, p.stderr_text()
    err = p.stderr_text()
    assert any(l.startswith(line) for l in err.split("\n")), err
    assert p.proc.stdout.read() == b""
    assert box.standin_calls() == []
    assert not os.path.exists("/run/orvanta")
    assert os.listdir("/dev/shm") == []
    assert decoy.poll() is None


def test_reapclients_without_arguments_ends_the_decoy(byhand):
    # The decoy above is one that reapclients does end (its status is
    # killall's, 1 while some client names have no process).
    box, decoy = byhand
    assert ended(box.start("cams/reapclients")) is not None
    assert decoy.wait(timeout=10) != 0
