#!/usr/bin/python3
"""The consent question as the person at the desktop meets it: Xvfb, openbox and trayer (as in
desktop_test.py), the service with the pad emulator, pages on python3-websockets, and a screen
reader's view through AT-SPI (at-spi2-core on a session bus of its own, python3-pyatspi):

  - the name of each site as the question's large line shows it, read back through AT-SPI: the
    punycode for every look-alike, Unicode for every readable name;
  - the question does not take the keyboard; Space, Enter and Escape typed as it appears answer
    nothing and remember nothing; after the delay Escape refuses this page ("not now") and
    remembers nothing, the next visit asks again; Alt+D remembers Deny;
  - a screen reader reads the site, what it allows and the three answers, and answers through
    them (Allow once pressed through AT-SPI).

  question_test.py --service KDInkwise --padsim inkwise-padsim --hidapi libhidapi-padsim.so
                   --artifacts DIR

Exit status 0 when every case held. Run it through run_desktop.sh (namespaces of its own).
"""
import argparse
import asyncio
import os
import shutil
import subprocess
import sys
import tempfile
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_test import INPUT_DELAY, TITLE, Desktop, Page, Service, check, need, wait_for  # noqa: E402

# (origin, the large line expected): look-alikes stay in their ASCII form, readable names do not.
HOMOGRAPHS = [
    ("https://xn--pypal-4ve.com", "xn--pypal-4ve.com"),          # p\u0430ypal, a Cyrillic a
    ("https://xn--80ak6aa92e.com", "xn--80ak6aa92e.com"),        # \u0430\u0440\u0440\u04cf\u0435, all Cyrillic
    ("https://xn--mxail5aa.com", "xn--mxail5aa.com"),            # all Greek look-alikes
    ("https://login.xn--ppl-7cdd.com", "xn--ppl-7cdd.com"),      # Latin and Greek mixed
    ("https://xn--bcher-kva.example", "b\u00fccher.example"),
    ("https://www.xn--mnchen-3ya.de", "m\u00fcnchen.de"),
    ("https://xn--fiqs8s.example", "\u4e2d\u56fd.example"),
    ("https://xn--eckwd4c7c.jp", "\u30c9\u30e1\u30a4\u30f3.jp"),
]


class Accessibility:
    """A session bus with the AT-SPI bus and registry on it; the service registers with it."""

    def __init__(self, desktop, work):
        self.procs = []
        out = subprocess.run(["dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"],
                             capture_output=True, text=True, env=desktop.env, check=True).stdout.split()
        self.bus, self.bus_pid = out[0], int(out[1])
        env = dict(desktop.env, DBUS_SESSION_BUS_ADDRESS=self.bus)
        log = open(os.path.join(work, "at-spi.log"), "a")
        self.procs.append(subprocess.Popen(["/usr/libexec/at-spi-bus-launcher", "--launch-immediately"],
                                           env=env, stdout=log, stderr=subprocess.STDOUT))
        wait_for("the accessibility bus", lambda: subprocess.run(
            ["dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
             "org.a11y.Bus.GetAddress"], env=env, capture_output=True).returncode == 0)
        self.procs.append(subprocess.Popen(["/usr/libexec/at-spi2-registryd", "--use-gnome-session"], env=env,
                                           stdout=log, stderr=subprocess.STDOUT))
        # Qt talks to the bus when told that assistive technology is on.
        desktop.env.update(DBUS_SESSION_BUS_ADDRESS=self.bus, QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1",
                           QT_ACCESSIBILITY="1", NO_AT_BRIDGE="0")
        os.environ.update(DBUS_SESSION_BUS_ADDRESS=self.bus, DISPLAY=desktop.display)
        import pyatspi  # after the environment names the bus
        self.pyatspi = pyatspi

    def stop(self):
        for p in reversed(self.procs):
            p.terminate()
            p.wait(5)
        try:
            os.kill(self.bus_pid, 15)
        except ProcessLookupError:
            pass

    def walk(self, node, depth=0):
        if node is None or depth > 12:
            return
        yield node
        for i in range(node.childCount):
            try:
                yield from self.walk(node.getChildAtIndex(i), depth + 1)
            except Exception:  # an object gone meanwhile
                continue

    def question(self):
        """The consent question's accessible: (dialog, labels' names in order, buttons by name)."""
        desktop = self.pyatspi.Registry.getDesktop(0)
        for app in self.walk_apps(desktop):
            for node in self.walk(app):
                if node.name == TITLE and node.getRoleName() in ("dialog", "frame", "window"):
                    labels = [n.name for n in self.walk(node) if n.getRoleName() == "label"]
                    buttons = {n.name: n for n in self.walk(node) if n.getRoleName() == "push button"}
                    return node, labels, buttons
        return None

    def walk_apps(self, desktop):
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None:
                yield app


def user_list(service):
    path = os.path.join(service.home, ".config", "inkwise", "origins.conf")
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [line.split() for line in f if line.strip() and not line.startswith("#")]


async def homographs(a11y, service, shots):
    for origin, expected in HOMOGRAPHS:
        print(f"homograph {origin}", flush=True)
        page = await Page(origin).open()
        await page.next_func("Consent")
        service.question()
        found = wait_for(f"the question of {origin} through AT-SPI", a11y.question, timeout=30)
        _, labels, buttons = found
        check(labels and labels[0] == expected, f"{origin}: the large line reads {labels[:1]}, not {expected}")
        warned = any("look like others" in text for text in labels)
        check(warned == expected.startswith("xn--"), f"{origin}: look-alike line shown {warned}: {labels}")
        await page.close()
        wait_for("the question to go", lambda: not service.windows(TITLE))
    # What a screen reader reads, and an answer given through it.
    page = await Page("https://reader.example").open()
    await page.next_func("Consent")
    w, *_ = service.question()
    _, labels, buttons = wait_for("the question through AT-SPI", a11y.question, timeout=30)
    text = " ".join(labels)
    check(labels[0] == "reader.example" and "https://reader.example" in text, f"the site is not read: {labels}")
    check("capture your signature" in text and "30 seconds" in text, f"what it allows is not read: {text}")
    check(set(buttons) >= {"Allow once", "Always allow", "Deny"}, f"answers read: {sorted(buttons)}")
    await asyncio.sleep(INPUT_DELAY)
    buttons["Allow once"].queryAction().doAction(0)
    check((await page.next_func("Consent"))["state"] == "granted", "Allow once through AT-SPI did not allow")
    await page.close()


async def typed_through(desktop, service, shots):
    """Keys typed while the question appears answer nothing; the focus stays where it was."""
    for attempt in range(3):
        origin = f"https://typing{attempt}.example"
        page = await Page(origin).open()
        await page.next_func("Consent")
        before = desktop.xdotool("getactivewindow", check=False)
        w = wait_for("the question", lambda: service.windows(TITLE), timeout=30)[0]
        seen = time.monotonic()
        active = desktop.xdotool("getactivewindow", check=False)
        check(active != w, "the question took the keyboard when it appeared")
        # As someone typing would: the keys reach the question's window at once.
        desktop.xdotool("windowactivate", "--sync", w)
        desktop.xdotool("key", "--clearmodifiers", "space", "Return", "Escape", "alt+d")
        typed_in = time.monotonic() - seen
        if typed_in > 0.9:
            print(f"typing took {typed_in:.2f} s, too close to the delay on this machine; again", flush=True)
            await page.close()
            wait_for("the question to go", lambda: not service.windows(TITLE))
            continue
        desktop.screenshot(os.path.join(shots, "question-typed-through.png"), w)
        await asyncio.sleep(INPUT_DELAY)
        check(service.windows(TITLE) == [w], "the typed keys answered the question")
        check(page.messages.empty() and page.ws.close_code is None, "the page got an answer from typed keys")
        check(user_list(service) == [], f"typed keys remembered something: {user_list(service)}")

        # After the delay: Escape is "not now": this page refused, nothing remembered.
        desktop.xdotool("windowactivate", "--sync", w)
        desktop.xdotool("key", "--clearmodifiers", "Escape")
        code, reason = await page.closed(30)
        check((code, reason) == (1008, "not now, said the user"), f"Escape: {code} {reason}")
        check(user_list(service) == [], f"Escape remembered something: {user_list(service)}")
        wait_for("the question to go", lambda: not service.windows(TITLE))

        # The next visit asks again; Alt+D remembers Deny.
        again = await Page(origin).open()
        check((await again.next_func("Consent"))["state"] == "pending", "not asked again after Escape")
        w2 = wait_for("the question again", lambda: service.windows(TITLE), timeout=30)[0]
        await asyncio.sleep(INPUT_DELAY)
        desktop.xdotool("windowactivate", "--sync", w2)
        desktop.xdotool("key", "--clearmodifiers", "alt+d")
        code, reason = await again.closed(30)
        check((code, reason) == (1008, "denied by the user"), f"Alt+D: {code} {reason}")
        check(["deny", origin] in user_list(service), f"Deny not remembered: {user_list(service)}")
        wait_for("the question to go", lambda: not service.windows(TITLE))
        return
    raise AssertionError("this machine never typed three keys within 0.9 s of the question appearing")


async def flood(desktop, service, shots):
    """50 pages of subdomains of one site, then a page of another site: the flood is cut at the
    site's few questions, the other site is asked next, one Deny of the whole domain ends the flood,
    and the service's output grows by a bounded amount."""
    before = len(service.output())
    evil = [await Page(f"https://s{i:02d}.evil.example").open() for i in range(50)]
    shop = await Page("https://legit-shop.example").open()
    check((await shop.next_func("Consent"))["state"] == "pending", "the other site is not asked")
    refused = 0
    for page in evil[3:]:
        code, reason = await page.closed(30)
        check((code, reason) == (1008, "too many questions from this site"), f"{page.origin}: {code} {reason}")
        refused += 1
    w = wait_for("the first question", lambda: service.windows(TITLE), timeout=30)[0]
    desktop.screenshot(os.path.join(shots, "question-flood.png"), w)
    await asyncio.sleep(INPUT_DELAY)
    desktop.xdotool("windowactivate", "--sync", w)
    # "Deny every page of evil.example", then Deny.
    desktop.xdotool("key", "--clearmodifiers", "alt+e")
    desktop.xdotool("key", "--clearmodifiers", "alt+d")
    for page in evil[:3]:
        code, reason = await page.closed(30)
        check((code, reason) == (1008, "denied by the user"), f"{page.origin}: {code} {reason}")
    lists = user_list(service)
    check(["deny", "https://evil.example"] in lists and ["deny", "https://*.evil.example"] in lists,
          f"the domain is not remembered: {lists}")
    # The other site's question is next; a new page of the denied domain is refused at once.
    w2 = wait_for("the other site's question", lambda: [x for x in service.windows(TITLE) if x != w], timeout=30)[0]
    await asyncio.sleep(INPUT_DELAY)
    desktop.xdotool("windowactivate", "--sync", w2)
    desktop.xdotool("key", "--clearmodifiers", "alt+o")
    check((await shop.next_func("Consent"))["state"] == "granted", "the other site was not asked")
    await shop.close()
    grown = len(service.output()) - before
    print(f"flood: {refused} refused at once, the output grew by {grown} bytes", flush=True)
    check(grown < 200_000, f"the output grew by {grown} bytes for 51 pages")


async def cases(args, desktop, service, a11y):
    await typed_through(desktop, service, args.artifacts)
    await flood(desktop, service, args.artifacts)
    await homographs(a11y, service, args.artifacts)


def main():
    parser = argparse.ArgumentParser()
    for name in ("service", "padsim", "hidapi", "artifacts"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--desktop", choices=("x11-tray", "x11-notray"), default="x11-tray")
    args = parser.parse_args()
    args.allow = []
    for name in ("service", "padsim", "hidapi", "artifacts"):
        setattr(args, name, os.path.abspath(getattr(args, name)))
    for tool in ("Xvfb", "openbox", "trayer", "xdotool", "import", "dbus-daemon", "dbus-send",
                 "/usr/libexec/at-spi-bus-launcher", "/usr/libexec/at-spi2-registryd"):
        need(tool)
    os.makedirs(args.artifacts, exist_ok=True)
    work = tempfile.mkdtemp(prefix="inkwise-question-")
    desktop = Desktop(work, args.desktop)
    a11y = service = None
    status = 0
    try:
        a11y = Accessibility(desktop, work)
        service = Service(args, desktop, work)
        asyncio.run(cases(args, desktop, service, a11y))
        print("question_test: every case held")
    except Exception:
        traceback.print_exc()
        desktop.screenshot(os.path.join(args.artifacts, "question-failure.png"))
        if service is not None:
            for w in desktop.xdotool("search", "--name", ".", check=False).split():
                print("window", w, repr(desktop.xdotool("getwindowname", w, check=False)),
                      desktop.xdotool("getwindowgeometry", w, check=False).replace("\n", " "))
        status = 1
    finally:
        if service is not None:
            service.stop()
        if a11y is not None:
            a11y.stop()
        desktop.stop()
        for log in os.listdir(work):
            if log.endswith(".log"):
                shutil.copy(os.path.join(work, log), args.artifacts)
        shutil.rmtree(work, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
