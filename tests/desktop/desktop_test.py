#!/usr/bin/python3
"""The service on a real desktop: Xvfb, the openbox window manager and the trayer system tray,
driven with xdotool, pages on python3-websockets, the pad emulated (inkwise-padsim with the hidapi
stand-in preloaded into KDInkwise).

  desktop_test.py --service KDInkwise --padsim inkwise-padsim --hidapi libhidapi-padsim.so
                  --artifacts DIR [--only NAME]

Screenshots (PNG) and the service's output go to DIR. Exit status 0 when every case held.
Run it alone on the machine's port 12351 and X displays (run_desktop.sh gives it namespaces).
"""
import argparse
import asyncio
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
TITLE = "Inkwise: signature pad access"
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


class Desktop:
    """Xvfb + openbox + trayer on a free display number."""

    def __init__(self, work):
        self.work = work
        self.procs = []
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

    def start(self, argv):
        log = open(os.path.join(self.work, os.path.basename(argv[0]) + ".log"), "a")
        self.procs.append(subprocess.Popen(argv, env=self.env, stdout=log, stderr=subprocess.STDOUT))

    def xdotool(self, *args, check=True):
        return run("xdotool", *args, check=check, env=self.env).strip()

    def screenshot(self, path, window=None):
        """The whole screen; with window, once that window shows more than one colour (drawn)."""
        if window is not None:
            probe = path + ".window.png"
            wait_for("the window to be drawn", lambda: self.drawn(window, probe))
            os.remove(probe)
        run("import", "-window", "root", path, env=self.env)

    def drawn(self, window, probe):
        if subprocess.run(["import", "-window", window, probe], env=self.env, capture_output=True).returncode:
            return False
        spread = run("identify", "-format", "%[fx:standard_deviation]", probe, env=self.env)
        return float(spread or 0) > 0.01

    def stop(self):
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
        self.out_path = os.path.join(args.artifacts, "KDInkwise.out")
        # The stand-in comes before a sanitizer build's runtime: allowed, as for the other tests.
        asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))
        self.proc = subprocess.Popen([args.service], cwd=work,
                                     env=dict(env, LD_PRELOAD=args.hidapi, ASAN_OPTIONS=asan),
                                     stdout=open(self.out_path, "w"), stderr=subprocess.STDOUT)
        self.pid = self.proc.pid
        wait_for("the tray icon", lambda: self.windows())

    def output(self):
        with open(self.out_path, errors="replace") as f:
            return f.read()

    def windows(self, name=None):
        args = ["search", "--all", "--onlyvisible", "--pid", str(self.pid)]
        if name:
            args += ["--name", name]
        found = self.desktop.xdotool(*args, check=False)
        return found.split() if found else []

    def question(self):
        """The consent window on screen: (window id, x, y, width, height)."""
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

    if not args.only or args.only == "tray":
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
            # Connected sites, then Remembered sites: its first entry.
            desktop.xdotool("key", "Down", "Down", "Right")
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

    if args.timeout_case:
        print("case time-out", flush=True)

        async def wait_out(page, w):
            pass
        # The question waits 60 s for its answer.
        await answer_case(service, desktop, signer, "https://silent.example", wait_out,
                          "no answer from the user", os.path.join(shots, "question-time-out.png"), wait=120.0)
    await signer.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--service", required=True)
    parser.add_argument("--padsim", required=True)
    parser.add_argument("--hidapi", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--only")
    parser.add_argument("--no-timeout-case", dest="timeout_case", action="store_false",
                        help="skip the case that waits out the 60 s time-out")
    args = parser.parse_args()
    for name in ("service", "padsim", "hidapi", "artifacts"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for tool in ("Xvfb", "openbox", "trayer", "xdotool", "import"):
        need(tool)
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="inkwise-desktop-")
    desktop = Desktop(work)
    service = None
    status = 0
    try:
        service = Service(args, desktop, work)
        asyncio.run(main_cases(args, desktop, service))
        print("desktop_test: every case held")
    except Exception:
        traceback.print_exc()
        if service is not None:
            desktop.screenshot(os.path.join(args.artifacts, "failure.png"))
            for w in service.windows():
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
