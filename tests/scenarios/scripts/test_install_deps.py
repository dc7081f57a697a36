"""scripts/install-deps touches only what it installs: services that were on
the host before are never stopped, killed or disabled, and no service starts
while packages go in (a policy-rc.d of its own for the install, removed after,
a policy-rc.d of the host left alone).

Each case runs the script in a mount namespace of its own with a fresh tmpfs
on /usr/sbin (checked empty before anything is written there) and stand-ins
first on PATH for every command that could change packages or services."""
import os
import subprocess
import textwrap

import pytest

SCRIPT = os.path.join(os.environ.get("ORV_SOURCE", "."), "scripts", "install-deps")
POLICY = "/usr/sbin/policy-rc.d"

# Each stand-in but dpkg-query, apt-cache and sudo logs "name args" to $FAKE_LOG.
STANDINS = {
    "dpkg-query": """
        for p in $FAKE_MISSING; do [ "$p" = "${!#}" ] && exit 1; done
        printf 'install ok installed'
    """,
    "apt-get": """
        [ "$1" = update ] && touch "$FAKE_UPDATED"
        if [ "$1" = install ]; then
          if [ -x /usr/sbin/policy-rc.d ]; then
            /usr/sbin/policy-rc.d nginx.service start
            echo "policy during install: $? $(md5sum < /usr/sbin/policy-rc.d)" >> "$FAKE_LOG"
          else
            echo "policy during install: none" >> "$FAKE_LOG"
          fi
          [ -z "$FAKE_BRINGS_UNIT" ] || touch "$FAKE_UNITS/$FAKE_BRINGS_UNIT"
          exit "${FAKE_APT_STATUS:-0}"
        fi
    """,
    "systemctl": """
        if [ "$1" = list-unit-files ]; then
          unit="${!#}"
          [ -e "$FAKE_UNITS/${unit%.service}" ] || exit 1
          echo "$unit enabled enabled"
        fi
    """,
    "sudo": 'exec "$@"',
    # Offers the packages of $FAKE_OFFERED, and those of $FAKE_OFFERED_AFTER_UPDATE
    # once apt-get update has run; of any other it knows nothing.
    "apt-cache": """
        [ "$1" = policy ] || exit 0
        offered="$FAKE_OFFERED"
        [ -e "$FAKE_UPDATED" ] && offered="$offered $FAKE_OFFERED_AFTER_UPDATE"
        for p in $offered; do
          [ "$p" = "$2" ] && printf '%s:\n  Installed: (none)\n  Candidate: 1.79-1\n' "$p"
        done
        exit 0
    """,
}
for name in ("pkill", "killall", "service", "invoke-rc.d", "deb-systemd-invoke", "start-stop-daemon"):
    STANDINS[name] = ""

# A policy of the host that lets services start: install-deps must keep it.
HOST_POLICY = "#!/bin/sh\n# the host's own\nexit 0\n"

RUN = textwrap.dedent("""
    /bin/mount -t tmpfs sbin /usr/sbin && mountpoint -q /usr/sbin && [ -z "$(ls -A /usr/sbin)" ] || exit 99
    if [ -n "$PRE_POLICY" ]; then printf '%s' "$PRE_POLICY" > /usr/sbin/policy-rc.d; chmod 755 /usr/sbin/policy-rc.d; fi
    "$SCRIPT" $SCRIPT_ARGS > /dev/null
    status=$?
    if [ -e /usr/sbin/policy-rc.d ]; then echo "policy after: $(md5sum < /usr/sbin/policy-rc.d)" >> "$FAKE_LOG"
    else echo "policy after: none" >> "$FAKE_LOG"; fi
    exit $status
""")


def md5(text):
    return subprocess.run(["md5sum"], input=text.encode(), capture_output=True, check=True).stdout.decode().strip()


def run_install_deps(tmp_path, missing="", units=(), pre_policy="", apt_status=0, brings_unit="", args="",
                     offered="", offered_after_update=""):
    bindir = tmp_path / "bin"
    bindir.mkdir()
    for name, body in STANDINS.items():
        path = bindir / name
        logged = "" if name in ("dpkg-query", "apt-cache", "sudo") else 'echo "%s $*" >> "$FAKE_LOG"\n' % name
        path.write_text("#!/bin/bash\n" + logged + textwrap.dedent(body) + "\n")
        path.chmod(0o755)
    unitdir = tmp_path / "units"
    unitdir.mkdir()
    for u in units:
        (unitdir / u).touch()
    log = tmp_path / "log"
    log.touch()
    env = dict(os.environ, PATH="%s:%s" % (bindir, os.environ["PATH"]), FAKE_LOG=str(log),
               FAKE_UNITS=str(unitdir), FAKE_MISSING=missing, FAKE_APT_STATUS=str(apt_status),
               FAKE_BRINGS_UNIT=brings_unit, PRE_POLICY=pre_policy, SCRIPT=SCRIPT,
               SCRIPT_ARGS=args, FAKE_OFFERED=offered, FAKE_OFFERED_AFTER_UPDATE=offered_after_update,
               FAKE_UPDATED=str(tmp_path / "updated"))
    result = subprocess.run(["unshare", "--mount", "--propagation", "private", "bash", "-c", RUN],
                            env=env, capture_output=True, text=True, timeout=60)
    assert result.returncode != 99, "no private /usr/sbin: " + result.stderr
    return result.returncode, log.read_text().splitlines()


def harmful(calls, allowed=()):
    """Calls that stop, kill or disable a service."""
    bad = []
    for call in calls:
        words = call.split()
        if call in allowed:
            continue
        if words[0] in ("pkill", "killall", "start-stop-daemon"):
            bad.append(call)
        elif words[0] == "systemctl" and set(words[1:]) & {"stop", "kill", "disable", "mask", "--now", "restart"}:
            bad.append(call)
        elif words[0] in ("service", "invoke-rc.d", "deb-systemd-invoke") and "stop" in words:
            bad.append(call)
    return bad


def test_nothing_missing_touches_nothing(tmp_path):
    status, calls = run_install_deps(tmp_path, units=["nginx"])
    assert status == 0
    assert calls == ["policy after: none"]


# (case, host policy before, apt-get status, script status)
CASES = [
    ("no policy before", "", 0, 0),
    ("host policy kept", HOST_POLICY, 0, 0),
    ("apt-get fails", "", 100, 100),
    ("apt-get fails, host policy kept", HOST_POLICY, 100, 100),
]


@pytest.mark.parametrize("case,pre_policy,apt_status,script_status", CASES, ids=[c[0] for c in CASES])
def test_running_nginx_of_the_host_is_left_alone(tmp_path, case, pre_policy, apt_status, script_status):
    # The host runs nginx (its unit is there); two packages are missing.
    status, calls = run_install_deps(tmp_path, missing="socat srt-tools", units=["nginx"],
                                     pre_policy=pre_policy, apt_status=apt_status)
    assert status == script_status
    installs = [c.split() for c in calls if c.startswith("apt-get install")]
    assert len(installs) == 1 and {"socat", "srt-tools"} <= set(installs[0]), calls
    assert harmful(calls) == []
    during = [c for c in calls if c.startswith("policy during install:")]
    after = [c for c in calls if c.startswith("policy after:")]
    if pre_policy:
        # The host's policy decides, unchanged, and stays.
        assert during == ["policy during install: 0 " + md5(pre_policy)]
        assert after == ["policy after: " + md5(pre_policy)]
    else:
        # One of install-deps' own refuses every start, and is gone after.
        assert len(during) == 1 and during[0].startswith("policy during install: 101 ")
        assert after == ["policy after: none"]


def test_freshly_installed_nginx_is_not_enabled_at_boot(tmp_path):
    # nginx is not on the host: its unit comes with the install, which never
    # started it; it is disabled (no stop: it never ran), nothing is killed.
    status, calls = run_install_deps(tmp_path, missing="nginx libnginx-mod-rtmp", brings_unit="nginx")
    assert status == 0
    assert "systemctl disable nginx" in calls
    assert harmful(calls, allowed=["systemctl disable nginx"]) == []
    assert any(c.startswith("policy during install: 101 ") for c in calls)
    assert calls[-1] == "policy after: none"


def test_box_install_brings_no_test_peer(tmp_path):
    # make install on a Pi: the build's and the box's packages only.
    status, calls = run_install_deps(tmp_path, missing="cmake srt-tools nginx ffmpeg clang socat", args="--box")
    assert status == 0
    installs = [c.split()[2:] for c in calls if c.startswith("apt-get install")]
    assert len(installs) == 1
    assert [p for p in installs[0] if not p.startswith("-")] == ["cmake", "srt-tools"]


# pigpio's development package, for the GPIO buttons: (case, missing, offered,
# offered only after apt-get update, the packages apt-get installs or None).
PIGPIO = [
    ("debian offers none", "cmake", "", "", ["cmake"]),
    ("debian, nothing missing", "", "", "", None),
    ("raspberry pi os offers it", "cmake libpigpio-dev", "libpigpio-dev", "", ["cmake", "libpigpio-dev"]),
    ("offered and alone missing", "libpigpio-dev", "libpigpio-dev", "", ["libpigpio-dev"]),
    ("offered and installed", "", "libpigpio-dev", "", None),
    ("lists empty before the update", "cmake libpigpio-dev", "", "libpigpio-dev", ["cmake", "libpigpio-dev"]),
]


@pytest.mark.parametrize("case,missing,offered,after_update,installed", PIGPIO, ids=[c[0] for c in PIGPIO])
def test_box_install_takes_pigpio_where_offered(tmp_path, case, missing, offered, after_update, installed):
    status, calls = run_install_deps(tmp_path, missing=missing, args="--box", offered=offered,
                                     offered_after_update=after_update)
    assert status == 0
    installs = [c.split()[2:] for c in calls if c.startswith("apt-get install")]
    if installed is None:
        assert installs == [], calls
    else:
        assert len(installs) == 1 and [p for p in installs[0] if not p.startswith("-")] == installed, calls
