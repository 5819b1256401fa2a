#!/usr/bin/python3
"""The Debian package, one step per CTest test:

  build <out> <cpack> <CPackConfig.cmake>   cpack of this build tree into <out>
  contents <out>   files, modes, conffiles, control fields, maintainer scripts
  unit <out>       the systemd unit's settings, against what the package holds
  systemd <out>    systemd-analyze verify and its offline security review
  serve <out>      the packaged binary, from an extracted tree, serving a room

Exit status 77 (skipped) when a tool a step needs is missing, or when the build
step was skipped and left no package.
"""
import asyncio
import glob
import json
import os
import re
import resource
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True

SKIP = 77
CONFIG = "/etc/quelvant/config.json"
UNIT = "quelvant.service"
# Where Debian 12 looks for units shipped by packages.
UNIT_DIRS = ("lib/systemd/system", "usr/lib/systemd/system")
FILES = {  # every regular file of the package, with its mode
    "./usr/bin/quelvant": "-rwxr-xr-x",
    "." + CONFIG: "-rw-r--r--",
    "./lib/systemd/system/" + UNIT: "-rw-r--r--",
}
# The default graceful drain after SIGTERM (shutdown.drainMs) that TimeoutStopSec must exceed.
DRAIN_SECONDS = 30
TIMEOUT = 10


class Skip(Exception):
    pass


def run(*cmd, check=True, **kw):
    r = subprocess.run(cmd, capture_output=True, text=True, **kw)
    if check and r.returncode != 0:
        raise AssertionError("%s exited with %d:\n%s%s" % (" ".join(cmd), r.returncode,
                                                            r.stdout, r.stderr))
    return r


def need(*tools):
    for t in tools:
        if not shutil.which(t):
            raise Skip("%s not found" % t)


def the_deb(out):
    debs = glob.glob(os.path.join(out, "*.deb"))
    if not debs:
        raise Skip("no package in %s (the build step was skipped)" % out)
    assert len(debs) == 1, "several packages: %r" % debs
    return debs[0]


class Extracted:
    """The package unpacked into a fresh directory: root/ (dpkg-deb -x) and control/
    (dpkg-deb -e). Readable by everyone, for a server run as an unprivileged user."""

    def __init__(self, deb):
        self.dir = tempfile.mkdtemp(prefix="quelvant-pkg-")
        os.chmod(self.dir, 0o755)
        self.root = os.path.join(self.dir, "root")
        self.control = os.path.join(self.dir, "control")
        run("dpkg-deb", "-x", deb, self.root)
        run("dpkg-deb", "-e", deb, self.control)

    def path(self, p):
        return os.path.join(self.root, p.lstrip("/"))

    def unit_path(self):
        for d in UNIT_DIRS:
            p = os.path.join(self.root, d, UNIT)
            if os.path.isfile(p):
                return p
        raise AssertionError("no %s under %s" % (UNIT, " or ".join(UNIT_DIRS)))

    def conffiles(self):
        p = os.path.join(self.control, "conffiles")
        with open(p) as f:
            return [l.strip() for l in f if l.strip()]

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def parse_unit(path):
    """{(section, key): [values in order]}; a key may repeat."""
    settings, section = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            settings.setdefault((section, key.strip()), []).append(value.strip())
    return settings


def seconds(value):
    """A systemd time span such as 45, 45s, 1min 30s, in seconds."""
    units = {"": 1, "s": 1, "sec": 1, "m": 60, "min": 60, "h": 3600, "ms": 0.001}
    total = 0.0
    for number, unit in re.findall(r"(\d+(?:\.\d+)?)\s*([a-z]*)", value):
        total += float(number) * units[unit]
    return total


def package_names(field):
    """Package names of a Depends field, without versions or alternatives' syntax."""
    return {re.split(r"[\s(:]", alt.strip())[0]
            for dep in field.split(",") for alt in dep.split("|") if alt.strip()}


def owning_packages(libs):
    """{library: the Debian package that ships it} for paths ldd resolved; with merged
    /usr a file is registered under /lib or /usr/lib, whichever its package ships."""
    def variants(lib):
        return {lib, os.path.realpath(lib), lib[4:] if lib.startswith("/usr/") else "/usr" + lib}
    paths = sorted(set().union(*(variants(l) for l in libs)))
    owner = {}
    for line in run("dpkg", "-S", *paths, check=False).stdout.splitlines():
        pkg, _, path = line.partition(": ")
        owner[path.strip()] = pkg.split(":")[0].split(",")[0].strip()
    found = {}
    for lib in libs:
        pkgs = {owner[v] for v in variants(lib) if v in owner}
        assert pkgs, "no Debian package ships %s" % lib
        found[lib] = pkgs.pop()
    return found


# --- build -------------------------------------------------------------------------------

def step_build(out, cpack, config):
    shutil.rmtree(out, ignore_errors=True)  # no stale package if this step skips
    need("dpkg-deb")
    os.makedirs(out)
    r = run(cpack, "-G", "DEB", "--config", config, "-B", out, check=False)
    print(r.stdout + r.stderr)
    assert r.returncode == 0, "cpack exited with %d" % r.returncode
    print("ok      built %s" % os.path.basename(the_deb(out)))


# --- contents ----------------------------------------------------------------------------

def check_files(deb, x):
    listing = {}
    for line in run("dpkg-deb", "-c", deb).stdout.splitlines():
        fields = line.split()
        mode, owner, path = fields[0], fields[1], fields[5]
        assert owner == "root/root", "%s owned by %s" % (path, owner)
        if mode.startswith("-"):
            listing[path] = mode
    assert listing == FILES, "files and modes %r" % listing


def check_conffiles(deb, x):
    assert x.conffiles() == [CONFIG], "conffiles %r" % x.conffiles()
    with open(x.path(CONFIG)) as f:
        assert isinstance(json.load(f), dict), "%s is not a JSON object" % CONFIG


def check_control(deb, x):
    fields = {k: run("dpkg-deb", "-f", deb, k).stdout.strip()
              for k in ("Package", "Architecture", "Maintainer", "Description")}
    assert fields["Package"] == "quelvant", fields
    arch = run("dpkg", "--print-architecture").stdout.strip()
    assert fields["Architecture"] == arch, "architecture %r, host %r" % (fields["Architecture"], arch)
    assert re.fullmatch(r".+ <[^@<>\s]+@[^@<>\s]+>", fields["Maintainer"]), fields["Maintainer"]
    summary, _, extended = fields["Description"].partition("\n")
    assert summary.strip() and extended.strip(), "description %r" % fields["Description"]


def check_depends(deb, x):
    # Every library the binary loads comes from a package that Depends names.
    depends = package_names(run("dpkg-deb", "-f", deb, "Depends").stdout)
    libs = re.findall(r"(/\S+) \(0x", run("ldd", x.path("/usr/bin/quelvant")).stdout)
    assert libs, "ldd found no library"
    missing = {lib: pkg for lib, pkg in owning_packages(libs).items() if pkg not in depends}
    assert not missing, "Depends %s lacks %r" % (sorted(depends), missing)


def check_maintainer_scripts(deb, x):
    scripts = [s for s in ("preinst", "postinst", "prerm", "postrm")
               if os.path.exists(os.path.join(x.control, s))]
    assert scripts, "no maintainer script"
    for s in scripts:
        p = os.path.join(x.control, s)
        assert os.access(p, os.X_OK), "%s is not executable" % s
        run("sh", "-n", p)


def check_no_writable_code(deb, x):
    # MemoryDenyWriteExecute= kills a process that maps memory writable and executable:
    # no such segment, and no executable stack.
    if not shutil.which("readelf"):
        print("        (readelf not found: segments not checked)")
        return
    for line in run("readelf", "-lW", x.path("/usr/bin/quelvant")).stdout.splitlines():
        f = line.split()
        if f and f[0] in ("LOAD", "GNU_STACK"):
            flags = "".join(f[6:-1])
            assert not ("W" in flags and "E" in flags), "segment %s" % line.strip()


def step_contents(out):
    need("dpkg-deb", "dpkg", "ldd")
    deb = the_deb(out)
    x = Extracted(deb)
    try:
        return run_checks([check_files, check_conffiles, check_control, check_depends,
                           check_maintainer_scripts, check_no_writable_code], deb, x)
    finally:
        x.close()


# --- unit --------------------------------------------------------------------------------

# The settings the server's deployment relies on.
UNIT_SETTINGS = [
    ("Service", "DynamicUser", "yes"),
    ("Service", "NoNewPrivileges", "yes"),
    ("Service", "CapabilityBoundingSet", ""),
    ("Service", "ProtectSystem", "strict"),
    ("Service", "ProtectHome", "yes"),
    ("Service", "PrivateTmp", "yes"),
    ("Service", "PrivateDevices", "yes"),
    ("Service", "ProtectKernelTunables", "yes"),
    ("Service", "ProtectKernelModules", "yes"),
    ("Service", "ProtectKernelLogs", "yes"),
    ("Service", "ProtectControlGroups", "yes"),
    ("Service", "RestrictAddressFamilies", "AF_INET AF_INET6 AF_UNIX"),
    ("Service", "RestrictNamespaces", "yes"),
    ("Service", "LockPersonality", "yes"),
    ("Service", "MemoryDenyWriteExecute", "yes"),
    ("Service", "SystemCallArchitectures", "native"),
    ("Service", "LimitNOFILE", "1048576"),
    ("Service", "Restart", "on-failure"),
    ("Service", "KillSignal", "SIGTERM"),
    ("Service", "StandardOutput", "journal"),
    ("Service", "StandardError", "journal"),
    ("Install", "WantedBy", "multi-user.target"),
]


def check_unit_settings(settings, x):
    wrong = {}
    for section, key, want in UNIT_SETTINGS:
        got = settings.get((section, key))
        if got != [want]:
            wrong["[%s] %s" % (section, key)] = "want %r, got %r" % (want, got)
    assert not wrong, wrong
    for key in ("User", "Group", "AmbientCapabilities"):
        assert ("Service", key) not in settings, "%s= set: %r" % (key, settings[("Service", key)])


def check_unit_runs_the_package(settings, x):
    # The command line is the packaged binary alone (the server reads no argument), in
    # the directory of the packaged conffile config.json, the server's only input.
    exec_start = settings.get(("Service", "ExecStart"), [])
    assert len(exec_start) == 1 and len(exec_start[0].split()) == 1, "ExecStart %r" % exec_start
    binary = exec_start[0]
    assert os.path.isfile(x.path(binary)) and os.access(x.path(binary), os.X_OK), \
        "ExecStart %s is not in the package" % binary
    workdir = settings.get(("Service", "WorkingDirectory"), [None])[0]
    assert workdir and os.path.join(workdir, "config.json") in x.conffiles(), \
        "WorkingDirectory %r does not hold a packaged config.json" % workdir


def check_stop_timeout(settings, x):
    timeout = settings.get(("Service", "TimeoutStopSec"), [""])[0]
    assert seconds(timeout) > DRAIN_SECONDS, \
        "TimeoutStopSec=%r leaves no time for a %d s drain" % (timeout, DRAIN_SECONDS)


def step_unit(out):
    need("dpkg-deb")
    x = Extracted(the_deb(out))
    try:
        return run_checks([check_unit_settings, check_unit_runs_the_package,
                           check_stop_timeout], parse_unit(x.unit_path()), x)
    finally:
        x.close()


# --- systemd -----------------------------------------------------------------------------

def analyze_verify(root, unit):
    r = run("systemd-analyze", "verify", "--man=no", "--root=" + root, unit, check=False)
    return r.returncode, (r.stdout + r.stderr).strip()


def step_systemd(out):
    need("dpkg-deb", "systemd-analyze")
    x = Extracted(the_deb(out))
    try:
        # The unit runs in the extracted tree, beside the host's targets it is ordered
        # after and installed into.
        unit = "/" + os.path.relpath(x.unit_path(), x.root)
        unit_dir = os.path.dirname(x.unit_path())
        targets = [t for d in UNIT_DIRS for t in glob.glob(os.path.join("/", d, "*.target"))]
        for t in targets:
            if not os.path.exists(os.path.join(unit_dir, os.path.basename(t))):
                shutil.copy(t, unit_dir)
        # A minimal unit first: if even that does not verify cleanly, systemd-analyze
        # cannot work in this environment.
        probe = os.path.join(unit_dir, "quelvant-probe.service")
        with open(probe, "w") as f:
            f.write("[Service]\nExecStart=/usr/bin/quelvant\n")
        rc, text = analyze_verify(x.root, "/" + os.path.relpath(probe, x.root))
        if rc != 0 or text:
            raise Skip("systemd-analyze verify fails on a minimal unit here (%d): %s" % (rc, text))
        os.remove(probe)

        # Any complaint, warnings about unknown keys or bad values included, fails.
        rc, text = analyze_verify(x.root, unit)
        assert rc == 0 and not text, "systemd-analyze verify (%d):\n%s" % (rc, text)
        print("ok      systemd-analyze verify %s: no complaint" % unit)

        # Exposure 2.0 of 10 at most: a rating of "OK" or better.
        r = run("systemd-analyze", "security", "--offline=yes", "--root=" + x.root,
                "--threshold=20", unit, check=False)
        overall = [l for l in r.stdout.splitlines() if "Overall exposure" in l]
        assert r.returncode == 0, "security review (%d):\n%s%s" % (
            r.returncode, "\n".join(l for l in r.stdout.splitlines() if "\u2717" in l), r.stderr)
        print("ok      systemd-analyze security: %s" % (overall[0].split(":", 1)[-1].strip()
                                                       if overall else "within 2.0"))
        return 0
    finally:
        x.close()


# --- serve -------------------------------------------------------------------------------

def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class PackagedServer:
    """usr/bin/quelvant of the extracted package, run as the unit runs it: in a copy of
    its WorkingDirectory (the port changed), standard input from /dev/null, the unit's LimitNOFILE,
    and when this test runs as root, as an unprivileged user with no capability."""

    def __init__(self, x, settings):
        self.workdir = os.path.join(x.dir, "workdir")
        shutil.copytree(x.path(settings[("Service", "WorkingDirectory")][0]), self.workdir)
        os.chmod(self.workdir, 0o755)
        with open(os.path.join(self.workdir, "config.json")) as f:
            config = json.load(f)
        self.port = free_port()
        config["port"] = self.port
        with open(os.path.join(self.workdir, "config.json"), "w") as f:
            json.dump(config, f)

        nofile = int(settings[("Service", "LimitNOFILE")][0])
        prefix = []
        if os.geteuid() == 0 and shutil.which("setpriv"):
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                      "--no-new-privs", "--inh-caps=-all", "--bounding-set=-all", "--"]
        print("        running %s as uid %d" % (x.path("/usr/bin/quelvant"),
                                                65534 if prefix else os.geteuid()))

        def limits():
            try:
                resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
            except (ValueError, OSError):  # not allowed above the hard limit: take that
                hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
                resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

        self.proc = subprocess.Popen(prefix + [x.path("/usr/bin/quelvant")], cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.PIPE, preexec_fn=limits)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for raw in self.proc.stderr:
            with self.cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()

    def wait_listening(self):
        start_line = "WebSocket relay server started on :%d" % self.port
        with self.cond:
            ok = self.cond.wait_for(lambda: any(start_line in l for l in self.lines)
                                    or self.proc.poll() is not None, TIMEOUT)
        assert ok and self.proc.poll() is None, "no start line; stderr: %r" % self.lines
        deadline = time.monotonic() + TIMEOUT
        while True:  # the start line comes just before listening
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if time.monotonic() > deadline or self.proc.poll() is not None:
                    raise
                time.sleep(0.01)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


async def relay_one_message(port):
    import websockets
    url = "ws://127.0.0.1:%d/" % port

    async def join(room, backend):
        ws = await websockets.connect(url, open_timeout=TIMEOUT, close_timeout=TIMEOUT)
        await ws.send(json.dumps({"roomId": room, "isBackend": backend}))
        ack = await asyncio.wait_for(ws.recv(), TIMEOUT)
        assert ack == '{"status":"ok"}', "acknowledgement %r" % (ack,)
        return ws

    backend = await join("packaged", True)
    client = await join("packaged", False)
    await backend.send("hello from the packaged server")
    for ws in (client, backend):
        got = await asyncio.wait_for(ws.recv(), TIMEOUT)
        assert got == b"hello from the packaged server", "got %r" % (got,)
    await client.close()
    await backend.close()


def step_serve(out):
    need("dpkg-deb")
    try:
        import websockets  # noqa: F401
    except ImportError:
        raise Skip("python3-websockets not installed")
    x = Extracted(the_deb(out))
    server = None
    try:
        settings = parse_unit(x.unit_path())
        server = PackagedServer(x, settings)
        server.wait_listening()
        asyncio.run(asyncio.wait_for(relay_one_message(server.port), 3 * TIMEOUT))
        print("ok      a backend's message reached the client")

        # systemd stops the service with its KillSignal and waits TimeoutStopSec.
        stop = seconds(settings[("Service", "TimeoutStopSec")][0])
        server.proc.send_signal(signal.SIGTERM)
        try:
            status = server.proc.wait(stop)
        except subprocess.TimeoutExpired:
            raise AssertionError("still running %g s after SIGTERM" % stop)
        assert status in (0, -signal.SIGTERM), "exit status %d after SIGTERM" % status
        print("ok      SIGTERM ended the server (status %d)" % status)
        return 0
    except Exception:
        if server:
            print("server log:\n" + "\n".join(server.lines[-40:]))
        raise
    finally:
        if server:
            server.kill()
        x.close()


# -----------------------------------------------------------------------------------------

def run_checks(checks, *args):
    failed = 0
    for check in checks:
        try:
            check(*args)
            print("ok      %s" % check.__name__)
        except AssertionError as e:
            failed += 1
            print("FAILED  %s: %s" % (check.__name__, e))
    return 1 if failed else 0


def main():
    steps = {"build": (step_build, 3), "contents": (step_contents, 1), "unit": (step_unit, 1),
             "systemd": (step_systemd, 1), "serve": (step_serve, 1)}
    if len(sys.argv) < 3 or sys.argv[1] not in steps or len(sys.argv) - 2 != steps[sys.argv[1]][1]:
        print(__doc__)
        return 2
    try:
        return steps[sys.argv[1]][0](*sys.argv[2:]) or 0
    except Skip as e:
        print("SKIPPED: %s" % e)
        return SKIP
    except AssertionError as e:
        print("FAILED  %s" % e)
        return 1


if __name__ == "__main__":
    sys.exit(main())
