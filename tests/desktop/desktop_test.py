#!/usr/bin/python3
"""The service on a real desktop, pages on python3-websockets, the pad emulated (inkwise-padsim with
the hidapi stand-in preloaded into KDInkwise). Three desktops (--desktop):
  x11-tray    Xvfb, the openbox window manager and the trayer system tray, driven with xdotool
  x11-notray  Xvfb and openbox alone (as GNOME without a tray extension)
  wayland     weston's headless backend, no X server; what shows is read from weston's screenshots
              with tesseract (nothing can type there)
  x11-sni     Xvfb and openbox with a StatusNotifierItem host on a session bus (sni_watcher.py), as
              KDE Plasma, Xfce's status tray and GNOME's AppIndicator extension offer

  desktop_test.py --service KDInkwise --padsim inkwise-padsim --hidapi libhidapi-padsim.so
                  --artifacts DIR [--desktop KIND] [--only NAME]

Screenshots (PNG) and the service's output go to DIR. Exit status 0 when every case held.
Run it alone on the machine's port 12351 and X displays (run_desktop.sh gives it namespaces).
"""
import argparse
import asyncio
import glob
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import traceback

import websockets

URL = "ws://127.0.0.1:12351/"
# Sanitizer builds: leaks of libraries the service does not own are not the service's (lsan.supp).
os.environ["LSAN_OPTIONS"] = ":".join(filter(None, [
    os.environ.get("LSAN_OPTIONS"), "suppressions=" + os.path.join(os.path.dirname(os.path.abspath(__file__)), "lsan.supp")]))
TITLE = "Inkwise: signature pad access"
WINDOW = "Inkwise signature service"
# The question ignores input for this long after it appears (ConsentDialog::kInputDelayMs), plus a margin.
INPUT_DELAY = 1.6
SCREEN_W, SCREEN_H = 1280, 800
SIGNER = "https://signer.example"
FAILURES = []


def need(tool):
    path = shutil.which(tool)
    if path is None:
        sys.exit(f"desktop_test: {tool} is missing (install-deps installs it)")
    return path


def run(*argv, check=True, env=None):
    out = subprocess.run(argv, capture_output=True, text=True, env=env)
    if check and out.returncode != 0:
        raise RuntimeError(f"{argv} failed ({out.returncode}): {out.stderr}")
    return out.stdout


def wait_for(what, condition, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    raise AssertionError(f"timed out waiting for {what}")


def check(condition, what):
    if not condition:
        raise AssertionError(what)


def squeeze(text):
    """OCR text without blanks, lower case: what the checks compare."""
    return re.sub(r"\s+", "", text).lower()


class Desktop:
    """One of the desktops (KINDS) on a free display number."""

    KINDS = ("x11-tray", "x11-notray", "wayland", "x11-sni")

    def __init__(self, work, kind):
        self.work = work
        self.kind = kind
        self.x11 = kind != "wayland"
        self.procs = []
        if self.x11:
            self.start_x11()
        else:
            self.start_wayland()

    def start_x11(self):
        for n in range(57, 99):
            if not os.path.exists(f"/tmp/.X{n}-lock"):
                self.display = f":{n}"
                break
        self.env = dict(os.environ, DISPLAY=self.display)
        self.env.pop("QT_QPA_PLATFORM", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.start(["Xvfb", self.display, "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24", "-nolisten", "tcp"])
        wait_for("the X server", lambda: subprocess.run(["xdotool", "getdisplaygeometry"], env=self.env,
                                                       capture_output=True).returncode == 0)
        self.start(["openbox", "--sm-disable"])
        if self.kind == "x11-tray":
            self.start_tray()
        if self.kind == "x11-sni":
            self.start_sni_host()

    def start_sni_host(self):
        out = run("dbus-launch", "--sh-syntax", env=self.env)
        for name in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SESSION_BUS_PID"):
            self.env[name] = re.search(name + r"='?([^';]*)'?;", out).group(1)
        self.watcher_log = os.path.join(self.work, "sni_watcher.log")
        self.start(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "sni_watcher.py")],
                   "sni_watcher")
        wait_for("the StatusNotifierItem host", lambda: "watcher ready" in open(self.watcher_log).read())

    def start_wayland(self):
        runtime = os.path.join(self.work, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        os.chmod(runtime, 0o700)
        self.env = dict(os.environ, XDG_RUNTIME_DIR=runtime, WAYLAND_DISPLAY="inkwise-wayland",
                        XDG_SESSION_TYPE="wayland")
        for name in ("DISPLAY", "QT_QPA_PLATFORM"):
            self.env.pop(name, None)
        # pixman renders into memory, so that weston-screenshooter (allowed by --debug) can read it.
        self.start(["weston", "--backend=headless-backend.so", "--socket=inkwise-wayland", "--idle-time=0",
                    "--use-pixman", "--debug", f"--width={SCREEN_W}", f"--height={SCREEN_H}"])
        wait_for("weston", lambda: os.path.exists(os.path.join(runtime, "inkwise-wayland")))

    def start_tray(self):
        # The tray host; started again should it end before it shows (its status goes to the log).
        trayer = ["trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                  "--height", "32"]
        self.start(trayer)
        started = [time.monotonic()]

        def tray_shown():
            if self.xdotool("search", "--onlyvisible", "--class", "trayer", check=False):
                return True
            host = self.procs[-1]
            if host.poll() is None and time.monotonic() - started[0] < 15:
                return False
            # Seen now and then on a loaded machine: the host runs but never maps its window.
            hidden = self.xdotool("search", "--class", "trayer", check=False).split()
            print(f"trayer (status {host.poll()}, windows {hidden}) shows nothing; starting it again", flush=True)
            if host.poll() is None:
                host.terminate()
                host.wait(5)
            self.procs.pop()
            self.start(trayer)
            started[0] = time.monotonic()
            return False
        wait_for("the tray", tray_shown, timeout=120.0)

    def start(self, argv, name=None):
        log = open(os.path.join(self.work, (name or os.path.basename(argv[0])) + ".log"), "a")
        self.procs.append(subprocess.Popen(argv, env=self.env, stdout=log, stderr=subprocess.STDOUT))

    def xdotool(self, *args, check=True):
        return run("xdotool", *args, check=check, env=self.env).strip()

    def screenshot(self, path, window=None):
        """The whole screen; with window (X), once that window shows more than one colour (drawn)."""
        if not self.x11:
            shots = tempfile.mkdtemp(dir=self.work)
            # It writes wayland-screenshot-<time>.png into its working directory.
            subprocess.run(["weston-screenshooter"], cwd=shots, env=self.env, capture_output=True)
            found = wait_for("weston's screenshot", lambda: [f for f in os.listdir(shots) if f.endswith(".png")], 20)
            shutil.move(os.path.join(shots, found[0]), path)
            shutil.rmtree(shots, ignore_errors=True)
            return
        if window is not None:
            probe = path + ".window.png"
            wait_for("the window to be drawn", lambda: self.drawn(window, probe))
            os.remove(probe)
        run("import", "-window", "root", path, env=self.env)

    def read_screen(self, path, window=None):
        """What a person reads there: OCR of a screenshot (of window on X, else of the screen), squeezed."""
        if window is not None and self.x11:
            wait_for("the window to be drawn", lambda: self.drawn(window, path))
        else:
            self.screenshot(path)
        big = path + ".big.png"
        # Grey with the darker half raised: also the white-on-blue selected row reads.
        run("convert", path, "-resize", "200%", "-colorspace", "Gray", "-level", "40%,100%", big)
        text = run("tesseract", big, "-", check=False)
        os.remove(big)
        return squeeze(text)

    def drawn(self, window, probe):
        if subprocess.run(["import", "-window", window, probe], env=self.env, capture_output=True).returncode:
            return False
        spread = run("identify", "-format", "%[fx:standard_deviation]", probe, env=self.env)
        return float(spread or 0) > 0.01

    def stop(self):
        if "DBUS_SESSION_BUS_PID" in self.env:
            os.kill(int(self.env["DBUS_SESSION_BUS_PID"]), signal.SIGTERM)
        for p in reversed(self.procs):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


class Service:
    def __init__(self, args, desktop, work):
        self.desktop = desktop
        self.sock = os.path.join(work, "pad.sock")
        self.padsim = args.padsim
        self.home = os.path.join(work, "home")
        os.makedirs(self.home, exist_ok=True)
        env = dict(desktop.env, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, ".config"),
                   XDG_STATE_HOME=os.path.join(self.home, ".state"), INKWISE_PADSIM_SOCKET=self.sock,
                   LC_ALL="en_US.UTF-8", LANG="en_US.UTF-8")
        self.env = env
        self.pad = subprocess.Popen([args.padsim, "--socket", self.sock, "--sample-rate", "200",
                                     "--capture-delay", "100"], env=env,
                                    stdout=open(os.path.join(work, "padsim.log"), "w"), stderr=subprocess.STDOUT)
        wait_for("the pad", lambda: os.path.exists(self.sock))
        if args.allow:
            # Sites the user allowed before (where nobody can type the answer).
            os.makedirs(os.path.join(self.home, ".config", "inkwise"), exist_ok=True)
            with open(os.path.join(self.home, ".config", "inkwise", "origins.conf"), "w") as f:
                f.writelines(f"allow {origin}\n" for origin in args.allow)
        self.args = args
        self.out_path = os.path.join(args.artifacts, "KDInkwise.out")
        # The stand-in comes before a sanitizer build's runtime: allowed, as for the other tests.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.work = work
        self.proc = subprocess.Popen([args.service], cwd=work,
                                     env=dict(env, LD_PRELOAD=args.hidapi, ASAN_OPTIONS=asan),
                                     stdout=open(self.out_path, "w"), stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        if desktop.kind == "x11-tray":
            wait_for("the tray icon", lambda: self.windows())
        else:
            # The first look at the pad comes once the tray and window are made.
            wait_for("the service to start", lambda: "INFO tray: " in self.output())

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def windows(self, name=None):
        if not self.desktop.x11:
            raise AssertionError("no window list on Wayland")
        args = ["search", "--all", "--onlyvisible", "--pid", str(self.pid)]
        if name:
            args += ["--name", name]
        found = self.desktop.xdotool(*args, check=False)
        return found.split() if found else []

    def question(self):
        """The consent window on screen: (window id, x, y, width, height); on Wayland, read from the screen."""
        if not self.desktop.x11:
            shot = os.path.join(self.args.artifacts, "question-wayland.png")
            wait_for("the consent question", lambda: "wantstouseyoursignaturepad" in self.desktop.read_screen(shot))
            return None
        w = wait_for("the consent question", lambda: self.windows(TITLE))[0]
        geometry = self.desktop.xdotool("getwindowgeometry", "--shell", w)
        g = dict(line.split("=", 1) for line in geometry.splitlines() if "=" in line)
        return w, int(g["X"]), int(g["Y"]), int(g["WIDTH"]), int(g["HEIGHT"])

    def alive(self):
        return self.proc.poll() is None

    def ctl(self, *args):
        run(self.padsim, "ctl", "--socket", self.sock, *args, env=self.env)

    def stop(self):
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.pad.send_signal(signal.SIGTERM)
        self.pad.wait(10)


class Page:
    """One page's connection; every message it gets is queued."""

    def __init__(self, origin):
        self.origin = origin
        self.ws = None
        self.messages = asyncio.Queue()

    async def open(self):
        self.ws = await websockets.connect(URL, origin=self.origin, max_size=None, ping_interval=None,
                                           open_timeout=10)
        self.reader = asyncio.ensure_future(self.read())
        return self

    async def read(self):
        try:
            async for msg in self.ws:
                await self.messages.put(json.loads(msg))
        except websockets.ConnectionClosed:
            pass
        await self.messages.put(None)

    async def next(self, timeout=60.0):
        return await asyncio.wait_for(self.messages.get(), timeout)

    async def next_func(self, func, timeout=60.0):
        while True:
            msg = await self.next(timeout)
            if msg is None:
                raise AssertionError(f"{self.origin}: closed ({self.ws.close_code} {self.ws.close_reason}) "
                                     f"before a {func} message")
            if msg.get("func") == func:
                return msg

    async def closed(self, timeout=60.0):
        await asyncio.wait_for(self.reader, timeout)
        return self.ws.close_code, self.ws.close_reason

    async def send(self, obj):
        await self.ws.send(json.dumps(obj))

    async def close(self):
        await self.ws.close()
        await asyncio.wait_for(self.reader, 10)


async def signer_gets_samples(service, signer):
    """The other page's capture goes on: a fresh signature on the pad reaches it."""
    while not signer.messages.empty():
        signer.messages.get_nowait()
    service.ctl("sign")
    msg = await signer.next_func("TouchInfo")
    check(msg.get("points") or msg.get("touchInfo") or len(msg) > 1, f"samples expected: {msg}")


async def answer_case(service, desktop, signer, origin, act, expect, shot, wait=60.0):
    """Page of origin asks; act answers (or not); the service stays and so does signer's capture."""
    page = await Page(origin).open()
    pending = await page.next_func("Consent")
    check(pending["state"] == "pending", f"pending expected: {pending}")
    await page.send({"func": "GetDeviceStatus", "id": "s"})
    w, x, y, width, height = service.question()
    desktop.screenshot(shot, w)
    check(width <= SCREEN_W * 0.9 and x >= 0 and x + width <= SCREEN_W and y >= 0 and y + height <= SCREEN_H,
          f"the question does not fit the screen: {x},{y} {width}x{height}")
    await act(page, w)
    if expect == "granted":
        msg = await page.next_func("Consent")
        check(msg["state"] == "granted", f"granted expected: {msg}")
        reply = await page.next_func("GetDeviceStatus")
        check(reply["id"] == "s", f"the waiting request's reply expected: {reply}")
    elif expect == "gone":
        pass
    else:
        code, reason = await page.closed(wait)
        check((code, reason) == (1008, expect), f"close 1008 '{expect}' expected, got {code} '{reason}'")
    wait_for("the question window to go", lambda: not service.windows(TITLE))
    check(service.alive() and service.proc.pid == service.pid, "the service ended")
    await signer_gets_samples(service, signer)
    return page


def key(desktop, keys):
    async def act(page, w):
        await asyncio.sleep(INPUT_DELAY)
        desktop.xdotool("windowactivate", "--sync", w)
        desktop.xdotool("key", "--clearmodifiers", keys)
    return act


async def main_cases(args, desktop, service):
    # The signer's page: allowed by the user (Alt+A), then captures throughout.
    signer = await Page(SIGNER).open()
    await signer.next_func("Consent")
    w, *_ = service.question()
    desktop.screenshot(os.path.join(args.artifacts, "question-signer.png"), w)
    await asyncio.sleep(INPUT_DELAY)
    desktop.xdotool("windowactivate", "--sync", w)
    desktop.xdotool("key", "--clearmodifiers", "alt+a")
    check((await signer.next_func("Consent"))["state"] == "granted", "the signer is let in")
    await signer.send({"func": "SetCmdToDevice", "flag": "1", "point_type": 0, "id": "c"})
    await signer.next_func("SetCmdToDevice")
    await signer.next_func("TouchInfo")
    wait_for("the tray to show the capture",
             lambda: f"Capturing a signature for {SIGNER}" in service.output())
    wait_for("the tray to show the connected site", lambda: f"Connected sites: {SIGNER}" in service.output())

    shots = args.artifacts
    cases = [
        ("allow-once", "https://once.example", key(desktop, "alt+o"), "granted"),
        ("always-allow", "https://always.example", key(desktop, "alt+a"), "granted"),
        ("deny", "https://deny.example", key(desktop, "alt+d"), "denied by the user"),
        ("escape", "https://escape.example", key(desktop, "Escape"), "not now, said the user"),
        ("close-window", "https://close.example", key(desktop, "alt+F4"), "not now, said the user"),
    ]
    for name, origin, act, expect in cases:
        if args.only and args.only != name:
            continue
        print(f"case {name}", flush=True)
        page = await answer_case(service, desktop, signer, origin, act, expect,
                                 os.path.join(shots, f"question-{name}.png"))
        if name == "allow-once":
            # The tray (and the window) name the site allowed once.
            wait_for("the site allowed once to show", lambda: f"Allowed once: {origin}" in service.output())
            # The page reloads: its new connection is let in without a question.
            await page.close()
            again = await Page(origin).open()
            await again.send({"func": "Hello", "id": "h"})
            msg = await again.next()
            check(msg.get("func") == "Hello", f"admitted without a question expected: {msg}")
            check(not service.windows(TITLE), "asked again after Allow once")
            await again.close()
        elif expect == "granted":
            await page.close()

    if not args.only or args.only == "page-leaves":
        print("case page-leaves", flush=True)

        async def leave(page, w):
            await page.close()
        await answer_case(service, desktop, signer, "https://leaves.example", leave, "gone",
                          os.path.join(shots, "question-page-leaves.png"))
        # Neither allowed nor denied: asked again, then gone again.
        again = await Page("https://leaves.example").open()
        check((await again.next_func("Consent"))["state"] == "pending", "asked again after leaving")
        service.question()
        await again.close()
        wait_for("the question window to go", lambda: not service.windows(TITLE))

    if not args.only or args.only == "long-origins":
        print("case long-origins", flush=True)
        labels = ["a" * 40 + str(i) for i in range(4)]
        long_origin = "https://" + ".".join(labels) + ".signing-" + "x" * 20 + ".example.co.uk:8443"
        for name, origin in [("lookalike", "https://www.mybank.example.evil.example:8443"),
                             ("long", long_origin)]:
            async def leave(page, w):
                await page.close()
            await answer_case(service, desktop, signer, origin, leave, "gone",
                              os.path.join(shots, f"question-{name}.png"))

    if not args.only or args.only == "one-at-a-time":
        print("case one-at-a-time", flush=True)
        first = await Page("https://first.example").open()
        second = await Page("https://second.example").open()
        await first.next_func("Consent")
        await second.next_func("Consent")
        w, *_ = service.question()
        check(len(service.windows(TITLE)) == 1, "one question at a time")
        await asyncio.sleep(INPUT_DELAY)
        desktop.xdotool("windowactivate", "--sync", w)
        desktop.xdotool("key", "--clearmodifiers", "alt+o")
        check((await first.next_func("Consent"))["state"] == "granted", "the first site is answered first")
        w2, *_ = wait_for("the second question", lambda: [q for q in [service.question()] if q[0] != w])[0]
        desktop.screenshot(os.path.join(shots, "question-second.png"), w2)
        await asyncio.sleep(INPUT_DELAY)
        desktop.xdotool("windowactivate", "--sync", w2)
        desktop.xdotool("key", "--clearmodifiers", "Escape")
        check((await second.closed()) == (1008, "not now, said the user"), "the second site is turned away")
        await first.close()
        check(service.alive() and service.proc.pid == service.pid, "the service ended")

    if desktop.kind == "x11-tray" and (not args.only or args.only == "tray"):
        print("case tray", flush=True)
        service.ctl("unplug")
        wait_for("the tray to show the pad gone", lambda: "Pad: not connected" in service.output())
        service.ctl("plug")
        wait_for("the tray to show the pad back",
                 lambda: re.search(r"Pad: connected \([^,]*, serial [^)]*\)", service.output()[-20000:]))
        # The menu: connected and remembered sites; forgetting one asks first.
        user_list = os.path.join(service.home, ".config", "inkwise", "origins.conf")

        def remembered():
            with open(user_list) as f:
                return [line.split() for line in f if line.strip() and not line.startswith("#")]
        before = remembered()
        check(["allow", SIGNER] in before, f"the signer's Always allow is remembered: {before}")
        first = before[0][1]

        def forget_first(confirm_keys):
            icon = [w for w in service.windows() if desktop.xdotool("getwindowname", w) != TITLE][0]
            desktop.xdotool("mousemove", "--window", icon, "5", "5", "click", "3")
            menu = wait_for("the tray menu", lambda: [w for w in service.windows() if w != icon])[0]
            desktop.screenshot(os.path.join(shots, "tray-menu.png"), menu)
            # Status and settings, Connected sites, then Remembered sites: its first entry.
            desktop.xdotool("key", "Down", "Down", "Down", "Right")
            time.sleep(0.3)  # only for the screenshot's sake: the submenu opens
            desktop.screenshot(os.path.join(shots, "tray-remembered.png"))
            desktop.xdotool("key", "Return")
            box = wait_for("the confirmation", lambda: service.windows("Forget site"))[0]
            desktop.screenshot(os.path.join(shots, "tray-forget-confirmation.png"), box)
            check(remembered() == before, "forgotten before the confirmation")
            desktop.xdotool("windowactivate", "--sync", box)
            desktop.xdotool("key", "--clearmodifiers", confirm_keys)
            wait_for("the confirmation to go", lambda: not service.windows("Forget site"))

        forget_first("Escape")
        check(remembered() == before, "Escape forgot the site")
        forget_first("alt+f")
        wait_for("the site to be forgotten", lambda: remembered() == before[1:])
        check(first not in [entry[1] for entry in remembered()], f"{first} is still remembered")
        check(service.alive() and service.proc.pid == service.pid, "the service ended")

    if not args.only or args.only == "window":
        await window_cases(args, desktop, service, signer)

    if args.timeout_case:
        print("case time-out", flush=True)

        async def wait_out(page, w):
            pass
        # The question waits 60 s for its answer.
        await answer_case(service, desktop, signer, "https://silent.example", wait_out,
                          "no answer from the user", os.path.join(shots, "question-time-out.png"), wait=120.0)
    await signer.close()


async def second_start(args, desktop, service, shot):
    """The program started again on the same desktop: it ends at once (3, "another instance runs")
    and the running service shows its window. Returns the window's id (None on Wayland)."""
    before = service.windows() if desktop.x11 else []
    # Another local user cannot make the service show its window.
    sockets = [path for base in (service.env.get("XDG_RUNTIME_DIR"), os.path.join(service.home, ".state"))
               if base for path in glob.glob(os.path.join(base, "inkwise", "service-*.sock"))]
    check(len(sockets) == 1, f"one window socket expected: {sockets}")
    knock = ("import socket, sys\ns = socket.socket(socket.AF_UNIX)\ntry:\n    s.connect(sys.argv[1])\n"
             "    s.sendall(b'show-window\\n')\n    print(s.recv(16))\nexcept OSError as e:\n    print('refused', e)\n")
    other = run("setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-c", knock,
                sockets[0])
    check(other.startswith("refused"), f"another user reached the window socket: {other}")
    shown = service.output().count("service window shown")
    started = time.monotonic()
    second = subprocess.run([args.service], cwd=service.work, env=service.env, capture_output=True, text=True,
                            timeout=60)
    took = time.monotonic() - started
    print(f"second start: status {second.returncode} after {took:.2f} s: {second.stdout.strip()!r} "
          f"{second.stderr.strip()!r}", flush=True)
    check(second.returncode == 3, f"the second start ended with {second.returncode}, 3 expected")
    check("the running service shows its window" in second.stderr, f"no answer from the service: {second.stderr}")
    check(service.output().count("service window shown") == shown + 1, "shown once, for the second start alone")
    window = None
    if desktop.x11:
        window = wait_for("the service's window", lambda: service.windows(WINDOW))[0]
        check(len(service.windows()) > len(before), "the window list did not grow")
    wait_for("the window's text", lambda: "closingthiswindowleavestheservicerunning" in
             desktop.read_screen(shot, window))
    check(service.alive() and service.proc.pid == service.pid, "the service ended")
    # The first process keeps serving: a page without an Origin (not a browser) is answered.
    page = await Page(None).open()
    await page.send({"func": "GetDeviceStatus", "id": "after-second-start"})
    check((await page.next_func("GetDeviceStatus"))["id"] == "after-second-start", "not served")
    await page.close()
    return window


async def window_cases(args, desktop, service, signer):
    """The service's window: opened from the tray icon (where there is one) and by a second start;
    its content follows unplug/replug, a capture and Forget (asking first, X only)."""
    print("case window", flush=True)
    shots = args.artifacts
    if desktop.kind == "x11-tray":
        icon = [w for w in service.windows() if desktop.xdotool("getwindowname", w) not in (TITLE, WINDOW)][0]
        desktop.xdotool("mousemove", "--window", icon, "5", "5", "click", "1")
        w = wait_for("the window from the tray icon", lambda: service.windows(WINDOW))[0]
        desktop.screenshot(os.path.join(shots, "window-from-tray.png"), w)
        desktop.xdotool("windowactivate", "--sync", w)
        desktop.xdotool("key", "--clearmodifiers", "Escape")
        wait_for("the window to close", lambda: not service.windows(WINDOW))
        check(service.alive() and service.proc.pid == service.pid, "closing the window ended the service")
    w = await second_start(args, desktop, service, os.path.join(shots, "window-second-start.png"))
    if args.cli and desktop.kind != "x11-tray":
        def doctor_note():
            report = run(args.cli, "doctor", check=False, env=service.env)
            return [line for line in report.splitlines() if line.startswith("note") and "no system tray" in line]
        note = wait_for("doctor to say how the window is reached", doctor_note)[0]
        check("applications menu" in note and "KDInkwise again" in note, f"doctor's note: {note}")

    def read(name):
        return desktop.read_screen(os.path.join(shots, f"window-{name}.png"), w)
    service.ctl("unplug")
    wait_for("the window to show the pad gone", lambda: "pad:notconnected" in read("unplugged"))
    service.ctl("plug")
    wait_for("the window to show the pad back", lambda: re.search(r"pad:connected\(.*serial", read("replugged")))
    # A capture (again: the unplug ended the one before) and its site.
    await signer.send({"func": "SetCmdToDevice", "flag": "1", "point_type": 0, "id": "window-capture"})
    await signer.next_func("SetCmdToDevice")
    wait_for("the window to show the capture", lambda: "capturingasignaturefor" in read("capture") and
             "signer.example" in read("capture"))
    if not desktop.x11:
        return
    user_list = os.path.join(service.home, ".config", "inkwise", "origins.conf")

    def remembered():
        with open(user_list) as f:
            return [line.split() for line in f if line.strip() and not line.startswith("#")]
    before = remembered()
    check(before, "nothing remembered to forget")
    shown = squeeze(before[0][1].split("://", 1)[1]) + "(allowed)"
    wait_for("the window to list the remembered site", lambda: shown in read("remembered"))
    desktop.xdotool("windowactivate", "--sync", w)
    desktop.xdotool("key", "--clearmodifiers", "alt+f")
    box = wait_for("the confirmation", lambda: service.windows("Forget site"))[0]
    desktop.screenshot(os.path.join(shots, "window-forget-confirmation.png"), box)
    check(remembered() == before, "forgotten before the confirmation")
    desktop.xdotool("windowactivate", "--sync", box)
    desktop.xdotool("key", "--clearmodifiers", "alt+f")
    wait_for("the site to be forgotten", lambda: remembered() == before[1:])
    wait_for("the window to drop the site", lambda: shown not in read("forgotten"))
    check(service.alive() and service.proc.pid == service.pid, "the service ended")


async def sni_cases(args, desktop, service):
    """The tray as a StatusNotifierItem: the service's item registers with the host, activating it
    (a click on the icon) opens the window, and the question is asked and answered."""
    print("case status-notifier-item", flush=True)

    def item():
        with open(desktop.watcher_log) as f:
            return [line.split() for line in f if line.startswith("item ") and f"-{service.pid}-" in line]
    _, name, path = wait_for("the service's tray item", item)[0]
    run("gdbus", "call", "--session", "--dest", name, "--object-path", path,
        "--method", "org.kde.StatusNotifierItem.Activate", "10", "10", env=desktop.env)
    w = wait_for("the window from the tray item", lambda: service.windows(WINDOW))[0]
    desktop.screenshot(os.path.join(args.artifacts, "window-from-status-notifier-item.png"), w)
    signer = await Page(SIGNER).open()
    check((await signer.next_func("Consent"))["state"] == "pending", "pending expected")
    q, *_ = service.question()
    time.sleep(INPUT_DELAY)  # the question ignores input at first
    desktop.xdotool("windowactivate", "--sync", q)
    desktop.xdotool("key", "--clearmodifiers", "alt+a")
    check((await signer.next_func("Consent"))["state"] == "granted", "the signer is let in")
    check(service.alive() and service.proc.pid == service.pid, "the service ended")
    await signer.close()


async def wayland_cases(args, desktop, service):
    """Nothing types on weston's headless desktop: the question is seen, not answered."""
    signer = await Page(SIGNER).open()  # allowed by the user's list (--allow)
    await signer.send({"func": "SetCmdToDevice", "flag": "1", "point_type": 0, "id": "c"})
    await signer.next_func("SetCmdToDevice")
    print("case ask", flush=True)
    page = await Page("https://unknown.example").open()
    check((await page.next_func("Consent"))["state"] == "pending", "pending expected")
    service.question()
    wait_for("the waiting question to show",
             lambda: "Waiting for your answer: https://unknown.example" in service.output())
    await page.close()
    check(service.alive() and service.proc.pid == service.pid, "the service ended")
    await window_cases(args, desktop, service, signer)
    await signer.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--padsim", required=True)
    parser.add_argument("--hidapi", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--only")
    parser.add_argument("--desktop", choices=Desktop.KINDS, default="x11-tray")
    parser.add_argument("--cli", help="inkwise-cli: where no tray shows, its doctor tells how the window is reached")
    parser.add_argument("--allow", action="append", default=[],
                        help="an origin in the user's list of allowed sites before the service starts")
    parser.add_argument("--no-timeout-case", dest="timeout_case", action="store_false",
                        help="skip the case that waits out the 60 s time-out")
    args = parser.parse_args()
    for name in ("service", "padsim", "hidapi", "artifacts", "cli"):
        if getattr(args, name):
            setattr(args, name, os.path.abspath(getattr(args, name)))
    tools = {"x11-tray": ("Xvfb", "openbox", "trayer"), "x11-notray": ("Xvfb", "openbox"),
             "wayland": ("weston", "weston-screenshooter"), "x11-sni": ("Xvfb", "openbox", "dbus-launch", "gdbus")}[
                 args.desktop]
    for tool in tools + ("xdotool", "import", "convert", "tesseract"):
        need(tool)
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="inkwise-desktop-")
    desktop = Desktop(work, args.desktop)
    service = None
    status = 0
    try:
        service = Service(args, desktop, work)
        cases = {"x11-tray": main_cases, "x11-notray": main_cases, "wayland": wayland_cases, "x11-sni": sni_cases}
        asyncio.run(cases[desktop.kind](args, desktop, service))
        print("desktop_test: every case held")
    except Exception:
        traceback.print_exc()
        if service is not None:
            desktop.screenshot(os.path.join(args.artifacts, "failure.png"))
            for w in service.windows() if desktop.x11 else []:
                print("window", w, repr(desktop.xdotool("getwindowname", w, check=False)),
                      desktop.xdotool("getwindowgeometry", w, check=False).replace("\n", " "))
        status = 1
    finally:
        if service is not None:
            service.stop()
        desktop.stop()
        for log in os.listdir(work):
            if log.endswith(".log"):
                shutil.copy(os.path.join(work, log), args.artifacts)
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
