"""The real executable in a window under Xvfb: exit statuses of its start
and close paths, and the window and page through WebKitWebDriver.

    QUILLMERE_TEST_EXE=build/release/quillmere-apple-shared-qa \
        xvfb-run -a /usr/bin/python3 -m unittest tests/window/window_test.py

Screenshots go to $QUILLMERE_ARTIFACTS when it is set.
"""
import base64
import csv
import json
import os
import shutil
import signal
import socket
import sqlite3
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

import Xlib.error
from Xlib import X, display
from Xlib.protocol import event

EXE = os.environ["QUILLMERE_TEST_EXE"]
ARTIFACTS = os.environ.get("QUILLMERE_ARTIFACTS")
DEADLINE = 60  # seconds: a bound on waiting, never a measure
COPY_BOUND = 15  # seconds: how long one copy out of a dialog is awaited
# The X server resets whenever its last client leaves, and refuses whoever
# connects meanwhile: an executable started just after another ended could
# not open its display (and the driver, which never notices a browser that
# ended, waited for it). One connection held for the whole run keeps the
# server from resetting.
KEEP_DISPLAY = display.Display()


def clean_env(home, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("QUILLMERE_APPLE_QA_") and not k.startswith("WEBKIT_INSPECTOR")}
    env.pop("WAYLAND_DISPLAY", None)
    env.update(XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_DATA_HOME=os.path.join(home, "data"),
               HOME=home, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1", GDK_BACKEND="x11", NO_AT_BRIDGE="1",
               # The toolkit's own file dialog rather than a desktop portal; settings kept in memory.
               GTK_USE_PORTAL="0", GSETTINGS_BACKEND="memory")
    env.update(extra)
    return env


def until(what, condition):
    end = time.monotonic() + DEADLINE
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("gave up waiting for " + what)


def shell_window(pid=None):
    """The mapped top-level X window titled "Quillmere" (of `pid` when given)."""
    d = display.Display()
    try:
        net_pid = d.intern_atom("_NET_WM_PID")
        for w in d.screen().root.query_tree().children:
            try:
                if w.get_attributes().map_state != X.IsViewable or w.get_wm_name() != "Quillmere":
                    continue
                if pid is not None:
                    prop = w.get_full_property(net_pid, X.AnyPropertyType)
                    if not prop or prop.value[0] != pid:
                        continue
            except (Xlib.error.BadWindow, Xlib.error.BadDrawable):
                continue  # a window of an earlier process going away
            return w.id
    finally:
        d.close()
    return None


def window_title(wid):
    d = display.Display()
    try:
        return d.create_resource_object("window", wid).get_wm_name()
    finally:
        d.close()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def refused(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) != 0


def temporary_home(case, prefix):
    """A home in the temporary folder, removed with all it holds when `case`
    ends, whether it passed or not (after the case's later clean-ups, which
    end what runs in it)."""
    home = tempfile.mkdtemp(prefix=prefix)
    case.addCleanup(shutil.rmtree, home)
    return home


class Launch(unittest.TestCase):
    def setUp(self):
        self.home = temporary_home(self, "quillmere-window-")

    def start(self, args=(), **extra):
        proc = subprocess.Popen([EXE, *args], env=clean_env(self.home, **extra), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)
        self.addCleanup(stopped, proc)
        return proc

    def finish(self, proc):
        out, err = proc.communicate(timeout=DEADLINE)
        return proc.returncode, out, err

    def closed(self, proc, again=None):
        """The exit status after a close attempt. `again` repeats the attempt
        every 2 seconds while nothing has happened (a window manager message
        may arrive before the toolkit handles it)."""
        lines = []
        reader = threading.Thread(target=lambda: lines.extend(proc.stderr), daemon=True)
        reader.start()
        end = time.monotonic() + DEADLINE
        repeat = time.monotonic() + 2
        while time.monotonic() < end:
            if again and not lines and time.monotonic() > repeat:
                again()
                repeat = time.monotonic() + 2
            if proc.poll() is not None:
                reader.join()
                proc.stdout.close()
                proc.stderr.close()
                return proc.returncode, "".join(lines)
            time.sleep(0.05)
        proc.kill()
        proc.wait()
        raise AssertionError("the close did not end the process: " + "".join(lines))

    def test_start_failures(self):
        no_display = clean_env(self.home, QUILLMERE_APPLE_QA_X="1")
        no_display.pop("DISPLAY", None)
        cases = [
            (no_display, "Quillmere host initialization failed: Cannot open display\n"),
            (clean_env(self.home, QUILLMERE_APPLE_QA_X="1"),
             "Quillmere host initialization failed: Production native initialization refused\n"),
        ]
        for env, message in cases:
            run = subprocess.run([EXE], env=env, capture_output=True, text=True, timeout=DEADLINE)
            self.assertEqual((run.returncode, run.stderr, run.stdout), (101, message, ""))
        self.assertFalse(os.path.exists(os.path.join(self.home, "data", "Quillmere")))

    def test_command_line_and_worker_need_no_display(self):
        env = clean_env(self.home)
        env.pop("DISPLAY", None)
        run = subprocess.run([EXE, "--cli", "version"], env=env, capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertNotEqual(run.stdout.strip(), "")
        # A worker without its request ends with the worker's own status.
        run = subprocess.run([EXE, "--cli", "--quillmere-scan-worker-v1"], env=env, stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=DEADLINE)
        self.assertEqual(run.returncode, 1)
        self.assertNotIn("Quillmere host initialization failed", run.stderr)
        # The web view comes only with the window module.
        needed = subprocess.run(["ldd", EXE], capture_output=True, text=True, check=True).stdout
        self.assertNotIn("libwebkit2gtk", needed)

    def test_every_close_path_exits_zero(self):
        def quit_key(proc, wid):
            subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True, timeout=DEADLINE)
            subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True, timeout=DEADLINE)

        def close_button(proc, wid):
            d = display.Display()
            try:
                w = d.create_resource_object("window", wid)
                protocols = d.intern_atom("WM_PROTOCOLS")
                delete = d.intern_atom("WM_DELETE_WINDOW")
                w.send_event(event.ClientMessage(window=w, client_type=protocols,
                                                 data=(32, [delete, X.CurrentTime, 0, 0, 0])))
                d.flush()
            finally:
                d.close()

        def terminate(proc, wid):
            proc.send_signal(signal.SIGTERM)

        for name, close in [("quit key", quit_key), ("close button", close_button), ("SIGTERM", terminate)]:
            with self.subTest(name):
                proc = self.start()
                wid = until("the window", lambda: shell_window(proc.pid))
                close(proc, wid)
                code, err = self.closed(proc, again=(lambda: close(proc, wid)) if close is close_button else None)
                self.assertEqual(code, 0, err)

    def test_inspector_only_for_automation_on_loopback(self):
        for args, server in [(["--automation"], "0.0.0.0:{}"), ([], "127.0.0.1:{}")]:
            with self.subTest(args=args, server=server):
                port = free_port()
                proc = self.start(args, WEBKIT_INSPECTOR_SERVER=server.format(port))
                until("the window", lambda: shell_window(proc.pid))
                self.assertTrue(refused(port))
                proc.kill()
                proc.communicate(timeout=DEADLINE)


class Driven(unittest.TestCase):
    """One automation session for the whole class (a launch costs seconds)."""

    @classmethod
    def setUpClass(cls):
        cls.home = tempfile.mkdtemp(prefix="quillmere-driven-")
        cls.addClassCleanup(shutil.rmtree, cls.home)
        cls.folder = os.path.join(cls.home, "Documents")
        os.mkdir(cls.folder)
        cls.launched = Session(cls.home, cls.folder)
        cls.base, cls.session = cls.launched.base, cls.launched.session
        try:
            cls.wid = until("the window", lambda: shell_window())
        except BaseException:
            cls.launched.end()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.launched.end()

    @classmethod
    def reachable(cls):
        try:
            urllib.request.urlopen(cls.base + "/status", timeout=1).close()
            return True
        except OSError:
            return False

    @classmethod
    def call(cls, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(cls.base + path, method=method, data=data,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=DEADLINE) as r:
                return json.loads(r.read())["value"]
        except urllib.error.HTTPError as e:
            raise AssertionError(e.read().decode()) from None

    def run_js(self, script, *args):
        return self.call("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})

    def run_async(self, script, *args):
        return self.call("POST", self.session + "/execute/async", {"script": script, "args": list(args)})

    def invoke(self, command, args=None):
        return self.run_async("""const [command, args, done] = arguments;
            window.__QUILLMERE_HOST__.invoke('apple_service', {command, args})
              .then((value) => done({value}), (error) => done({error: String(error)}));""", command, args or {})

    def test_web_view_size_and_minimum(self):
        view = lambda: self.run_js("return [window.innerWidth, window.innerHeight];")
        self.assertEqual(view(), [1100, 800])
        rect = self.call("GET", self.session + "/window/rect")
        bar = rect["height"] - 800  # the menu bar above the web view
        self.assertEqual(rect["width"], 1100)
        self.assertGreater(bar, 0)
        rect = self.call("POST", self.session + "/window/rect", {"width": 100, "height": 100})
        self.assertEqual((rect["width"], rect["height"]), (360, 480 + bar))
        self.assertEqual(until("the smallest web view", lambda: (lambda v: v if v[0] == 360 else None)(view())),
                         [360, 480])
        self.call("POST", self.session + "/window/rect", {"width": 1100, "height": 800 + bar})
        until("the restored web view", lambda: view() == [1100, 800])

    def test_marker_is_read_only(self):
        self.assertEqual(self.run_js("""
            const before = window.__QUILLMERE_APPLE__;
            window.__QUILLMERE_APPLE__ = false;
            const deleted = delete window.__QUILLMERE_APPLE__;
            const d = Object.getOwnPropertyDescriptor(window, '__QUILLMERE_APPLE__');
            return [before, window.__QUILLMERE_APPLE__, deleted, d.writable, d.enumerable, d.configurable,
                    Object.keys(window).includes('__QUILLMERE_APPLE__')];"""),
            [True, True, False, False, False, False, False])

    def test_page_cannot_change_the_window_title(self):
        self.run_js("document.title = 'Something else';")
        self.assertEqual(self.call("GET", self.session + "/title"), "Something else")
        refusal = self.run_async("""const done = arguments[0];
            window.__QUILLMERE_HOST__.invoke('plugin:window|set_title', {title: 'Other'})
              .then(() => done('granted'), (error) => done(String(error)));""")
        self.assertEqual(refusal, "command plugin:window|set_title not found")
        self.assertEqual(window_title(self.wid), "Quillmere")

    def test_nothing_reaches_a_loopback_listener(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        listener.settimeout(0.5)
        port = listener.getsockname()[1]
        accepted = []
        stop = threading.Event()

        def serve():
            while not stop.is_set():
                try:
                    accepted.append(listener.accept()[0])
                except socket.timeout:
                    pass

        thread = threading.Thread(target=serve)
        thread.start()
        self.run_js("""const url = `http://127.0.0.1:${arguments[0]}/`;
            window.__violated = [];
            window.__fetched = null;
            document.addEventListener('securitypolicyviolation', (e) => window.__violated.push(e.effectiveDirective));
            new Image().src = url + 'image';
            fetch(url + 'fetch').then(() => { window.__fetched = 'fetched'; }, () => {
              window.__fetched = 'refused';
              location.href = url + 'navigation';
            });""", port)
        # Both refusals reported, and the navigation asked for.
        until("the refusals", lambda: self.run_js(
            "return window.__fetched !== null && window.__violated.length >= 2;"))
        outcome = self.run_js("return [window.__fetched, location.href, [...window.__violated].sort()];")
        stop.set()
        thread.join()
        listener.close()
        self.assertEqual(outcome, ["refused", "quillmere://app/index.html", ["connect-src", "img-src"]])
        self.assertEqual(accepted, [])
        self.assertEqual(self.call("GET", self.session + "/url"), "quillmere://app/index.html")

    def test_launch_folder_reaches_the_new_scan_route(self):
        # The page drains the launch folder as soon as its subscription stands.
        shown = until("the new-scan route", lambda: self.run_js("""
            const header = document.querySelector('.app-header');
            const title = document.querySelector('.intake-title');
            return header && header.dataset.route === 'new' && title ? [title.textContent, title.title] : null;"""))
        self.assertEqual(shown, ["Documents", self.folder])
        self.assertEqual(self.invoke("take_open_requests"), {"value": None})

    def test_script_engine_formats_unbounded_counts_and_collates_numerically(self):
        self.assertEqual(self.run_js("""
            return [new Intl.NumberFormat('en-US').format(2n ** 53n + 1n),
                    ['10 in', 'Letter', '2 in', 'ARCH D'].sort(new Intl.Collator('en-US', {numeric: true}).compare)];"""),
            ["9,007,199,254,740,993", ["2 in", "10 in", "ARCH D", "Letter"]])

    def test_zoom_keys(self):
        width = lambda: self.run_js("return document.documentElement.clientWidth;")
        plain = width()
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.wid)], check=True, timeout=DEADLINE)
        steps = []
        for key in ["ctrl+plus", "ctrl+plus", "ctrl+minus", "ctrl+0"]:
            subprocess.run(["xdotool", "key", "--clearmodifiers", key], check=True, timeout=DEADLINE)
            before = steps[-1] if steps else plain
            # Each key changes the zoom, so the width changes.
            steps.append(until("the zoom of " + key, lambda: (lambda w: w if w != before else None)(width())))
        self.assertEqual([round(plain / w, 1) for w in steps], [1.2, 1.4, 1.2, 1.0])

    def test_menu_keys_reach_the_page(self):
        self.run_js("""window.__heard = [];
            window.__QUILLMERE_HOST__.listen('menu-command', (p) => window.__heard.push(p));""")
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.wid)], check=True, timeout=DEADLINE)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+n", "ctrl+o"], check=True, timeout=DEADLINE)
        heard = until("the menu commands", lambda: (lambda h: h if len(h) >= 2 else None)(
            self.run_js("return window.__heard;")))
        self.assertEqual(heard, ["new", "open"])

    def test_screenshot(self):
        png = base64.b64decode(self.call("GET", self.session + "/screenshot"))
        self.assertEqual(png[:8], b"\x89PNG\r\n\x1a\n")
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            with open(os.path.join(ARTIFACTS, "window.png"), "wb") as f:
                f.write(png)


SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def generated_tree(root, count):
    """`count` small text files in folders of 100."""
    for i in range(count):
        folder = os.path.join(root, f"part-{i // 100:03d}")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f"note-{i:05d}.txt"), "w") as f:
            f.write(f"Note {i}\n" * 40)


ELEMENT = "element-6066-11e4-a52e-4f735466cecf"


class Session:
    """The executable under WebKitWebDriver through a wrapper that keeps its
    exit status and standard error in `home`."""

    def __init__(self, home, folder=None, raw=(), **env):
        """`raw`: launch arguments as bytes, given after `folder` by the
        wrapper itself (the driver takes only UTF-8 texts)."""
        self.home = home
        wrapper = os.path.join(home, "launch.sh")
        quoted = b"".join(b" '" + arg + b"'" for arg in raw)
        with open(wrapper, "wb") as f:
            # The driver ends the wrapper, not its child: the child's id lets
            # `end` close the executable too.
            f.write(b'#!/bin/sh\necho $$ >"$HOME/wrapper"\n'
                    b'"$QUILLMERE_TEST_EXE" "$@"' + quoted + b' <&0 2>>"$HOME/stderr.log" &\n'
                    b'echo $! >"$HOME/pid"\nwait $!\necho $? >"$HOME/status"\n')
        os.chmod(wrapper, 0o755)
        for left in ("wrapper", "pid", "status"):  # of an earlier launch in the same home
            if os.path.exists(os.path.join(home, left)):
                os.remove(os.path.join(home, left))
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={port}"],
                                       env=clean_env(home, QUILLMERE_TEST_EXE=EXE, **env),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            until("the driver", self.reachable)
            self.session = "/session/" + self.started(wrapper, folder)
        except BaseException:
            self.driver.terminate()
            self.driver.wait(timeout=DEADLINE)
            raise

    def started(self, wrapper, folder):
        """The new session's id, once the driver has it. The driver waits for
        the executable without noticing that it ended: a start that ends
        (its exit status written) fails at once, with its standard error."""
        reply = {}

        def create():
            try:
                reply["value"] = self.call("POST", "/session", {"capabilities": {"alwaysMatch": {
                    "webkitgtk:browserOptions": {"binary": wrapper,
                                                 "args": ["--automation", *([folder] if folder else [])]}}}})
            except (AssertionError, OSError) as e:
                reply["error"] = e

        thread = threading.Thread(target=create, daemon=True)
        thread.start()
        status = os.path.join(self.home, "status")
        until("the session", lambda: not thread.is_alive() or os.path.exists(status))
        if "value" in reply:
            return reply["value"]["sessionId"]
        if os.path.exists(status):
            raise AssertionError("the executable ended before its session started: " + self.stderr())
        raise reply["error"]

    def reachable(self):
        return Driven.reachable.__func__(self)

    def call(self, method, path, body=None):
        return Driven.call.__func__(self, method, path, body)

    def js(self, script, *args):
        return self.call("POST", self.session + "/execute/sync", {"script": script, "args": list(args)})

    def find(self, script, *args):
        """The element `script` returns, once it does."""
        return until("an element of " + script, lambda: self.js(script, *args))

    def element(self, found):
        return self.session + "/element/" + found[ELEMENT]

    def click(self, found):
        self.call("POST", self.element(found) + "/click", {})

    def type(self, found, text):
        """Key presses into the element."""
        self.call("POST", self.element(found) + "/value", {"text": text})

    def keys(self, text):
        """Key presses into whatever holds the focus (a WebDriver key for a
        special key, such as ESCAPE)."""
        presses = [{"type": kind, "value": key} for key in text for kind in ("keyDown", "keyUp")]
        self.call("POST", self.session + "/actions", {"actions": [{"type": "key", "id": "keyboard", "actions": presses}]})

    run_async = Driven.run_async
    invoke = Driven.invoke

    def button(self, text, within="document"):
        """The enabled button whose text is `text` (inside the element
        `within` gives, once it is there), once there is one."""
        return self.find(f"""const within = {within};
            return within && [...within.querySelectorAll('button')]
              .find((b) => b.textContent.trim() === arguments[0] && !b.disabled) || null;""", text)

    def route(self):
        return self.js("const h = document.querySelector('.app-header'); return h ? h.dataset.route : null;")

    def stderr(self):
        try:
            with open(os.path.join(self.home, "stderr.log")) as f:
                return f.read()
        except OSError:
            return ""

    def confirm_close(self):
        """Confirms the page's "Stop and close?" when it asks: a close while
        work still runs (a saved read, say) asks first. Nothing when the page
        is gone or does not ask."""
        try:
            self.js("""const b = [...document.querySelectorAll('[role=dialog] button')]
                .find((b) => b.textContent === 'Stop and close'); if (b) b.click();""")
        except AssertionError:
            pass

    def quit_by_key(self, pid):
        """The quit key on the window of process `pid`; returns its exit status."""
        xdotool("windowfocus", "--sync", str(until("the window", lambda: shell_window(pid))))
        xdotool("key", "--clearmodifiers", "ctrl+q")
        status = os.path.join(self.home, "status")

        def exited():
            if os.path.exists(status):
                return True
            self.confirm_close()
            return False

        until("the exit status", exited)
        with open(status) as f:
            code = f.read().strip()
        os.remove(status)
        return code

    def end(self):
        """Closes the executable and ends the session, so that no window of it
        outlives the session."""
        if self.driver.poll() is not None:
            return
        pid = session_pid(self.home, "pid")
        if pid and running(pid):
            os.kill(pid, signal.SIGTERM)

            def exited():
                if not running(pid):
                    return True
                self.confirm_close()
                return False

            until("the executable to exit", exited)
        # The wrapper's last act is the exit status, written into the home.
        wrapper = session_pid(self.home, "wrapper")
        if wrapper:
            until("the wrapper to end", lambda: not running(wrapper))
        self.driver.terminate()
        self.driver.wait(timeout=DEADLINE)


# Records every route the header shows, from now on.
WATCH_ROUTES = """window.__routes = [];
    const header = document.querySelector('.app-header');
    new MutationObserver(() => {
      const r = document.querySelector('.app-header').dataset.route;
      if (window.__routes[window.__routes.length - 1] !== r) window.__routes.push(r);
    }).observe(document.getElementById('root'), {subtree: true, attributes: true, attributeFilter: ['data-route']});"""


def stopped(proc):
    """Ends `proc` if a failed case left it running, and closes its pipes."""
    if proc.poll() is None:
        proc.kill()
    proc.wait(timeout=DEADLINE)
    for pipe in (proc.stdout, proc.stderr):
        if pipe and not pipe.closed:
            pipe.close()


def session_pid(home, which="pid"):
    """The id of the executable ("pid") or of its wrapper ("wrapper") that the
    session in `home` started, once recorded."""
    try:
        with open(os.path.join(home, which)) as f:
            return int(f.read())
    except (OSError, ValueError):
        return None


def running(pid):
    """Whether process `pid` runs (a zombie does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


def process_of(folder):
    """The id of the executable started on `folder`."""
    for entry in os.listdir("/proc"):
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
        except OSError:
            continue
        if os.path.basename(args[0]) == os.path.basename(EXE).encode() and folder.encode() in args:
            return int(entry)
    return None


def cli(*args):
    run = subprocess.run([EXE, "--cli", *args], capture_output=True, text=True, timeout=DEADLINE)
    return run.returncode, run.stdout, run.stderr


# The report's headline figure and its "Password needed" exception.
SHOWN = """const figure = document.querySelector('.headline-figure');
    const phase = (document.querySelector('.qmw-app') || {dataset: {}}).dataset.phase;
    if (!figure || phase === 'loading-results') return null;
    const blocked = [...document.querySelectorAll('button')].find((b) => b.textContent.startsWith('Password needed'));
    return {figure: figure.textContent, blocked: blocked ? blocked.textContent : ''};"""


def figures_of(path):
    """The same figures from `--cli query` of a saved scan file."""
    code, out, err = cli("query", path, "--brief", "--limit", "1000")
    assert code == 0, err
    reply = json.loads(out)
    assert reply["nextOffset"] is None
    pages = sum((r.get("pageCount") or {}).get("pages") or 0 for r in reply["records"])
    blocked = sum(r["status"] == "passwordRequired" for r in reply["records"])
    return {"figure": f"{pages:,}",
            "blocked": f"Password needed · {blocked} file{'' if blocked == 1 else 's'}" if blocked else ""}


class Homed(unittest.TestCase):
    """Tests with a home of their own, each window launched in it shown on
    `route` (and its report read) before the test goes on."""

    route = None

    def setUp(self):
        self.home = temporary_home(self, f"quillmere-{type(self).__name__.lower()}-")

    def launch(self, path=None, raw=()):
        session = Session(self.home, path, raw)
        self.addCleanup(session.end)
        if self.route:
            until("the " + self.route + " route", lambda: session.route() == self.route
                  and (self.route != "report" or session.js(SHOWN)))
        return session


class Scanned(Homed):
    """A scan through the page, and closing while one runs."""

    route = "new"

    def test_a_launch_folder_is_counted_into_the_report(self):
        copy = os.path.join(self.home, "samples")
        shutil.copytree(os.path.join(SOURCE, "samples"), copy)
        session = self.launch(copy)
        self.assertEqual(session.js("return document.querySelector('.intake-title').textContent;"), "samples")
        session.js(WATCH_ROUTES)
        session.js("document.querySelector('button.count').click();")
        until("the report", lambda: session.route() == "report")
        self.assertEqual(session.js("return window.__routes;"), ["running", "report"])
        shown = until("the loaded report", lambda: session.js("""
            const phase = document.querySelector('.qmw-app').dataset.phase;
            const error = document.querySelector('.notice-danger');
            if (phase === 'loading-results') return null;
            return {error: error ? error.textContent : '',
                    files: (document.querySelector('.card-figure') || {}).textContent,
                    bases: [...document.querySelectorAll('.headline-context')].map((e) => e.textContent)};"""))
        if ARTIFACTS:
            os.makedirs(ARTIFACTS, exist_ok=True)
            with open(os.path.join(ARTIFACTS, "window-report.png"), "wb") as f:
                f.write(base64.b64decode(session.call("GET", session.session + "/screenshot")))
        self.assertEqual(shown["error"], "")
        code, out, err = cli("scan", copy, "--output", os.path.join(self.home, "cli-scan"))
        self.assertEqual(code, 0, err)
        summary = json.loads(out)
        pages = summary["pageCounts"]
        self.assertEqual(shown["files"], f"{summary['files']:,}")
        self.assertEqual(shown["bases"], [f"{pages[b]['pages']:,} {b}"
                                          for b in ("counted", "rendered", "estimated", "assigned")
                                          if pages[b]["files"] > 0])

    def test_corrections_and_unlock_write_revisions_that_match_the_command_line(self):
        session = self.launch(locked_samples(self.home))
        session.click(session.find("return document.querySelector('button.count');"))
        shown = lambda: session.js(SHOWN)
        until("the report", lambda: (lambda v: v if v and v["figure"] else None)(shown()))
        saved = lambda: sorted(os.path.join(d, n) for d, _, names in os.walk(os.path.join(self.home, "data"))
                               for n in names if n.endswith(".quillmere") and "/." not in d)
        seen = saved()
        self.assertEqual(len(seen), 1, seen)
        expected = figures_of(seen[0])
        until("the report's figures", lambda: shown() == expected)

        def revision(what, before):
            """The page's figures once a new revision stands beside `seen`, and those of its file."""
            new = until(what, lambda: [p for p in saved() if p not in seen])
            self.assertEqual(len(new), 1, new)
            self.assertEqual(os.path.basename(os.path.dirname(new[0])), "Revisions")
            seen.extend(new)
            expected = figures_of(new[0])
            until(what + " shown", lambda: shown() == expected and shown() != before)
            return expected

        def row_button(text, row="annual-report.pdf"):
            # Each control once it is enabled: a disabled one ignores the click.
            session.click(session.find("""return [...document.querySelectorAll('[role=tab]')]
                .find((b) => b.textContent.startsWith('All files'));"""))
            session.click(session.find("""return [...document.querySelectorAll('.file-table button.file-name')]
                .find((b) => b.textContent.includes(arguments[0]));""", row))
            session.click(session.button(text, "document.querySelector('.inspector')"))

        first = shown()
        row_button("Count as 1 page")
        counted = revision("the counted revision", first)
        self.assertEqual(counted["figure"], f"{int(first['figure'].replace(',', '')) - 4:,}")
        row_button("Undo adjustment")
        undone = revision("the undone revision", counted)
        self.assertEqual(undone, first)

        self.assertEqual(undone["blocked"], "Password needed · 1 file")
        session.click(session.find("""return [...document.querySelectorAll('button')]
            .find((b) => b.textContent === 'Password needed · 1 file');"""))
        refused = refused_unlock(session, "not-the-password")
        self.assertEqual(session.js("return document.querySelector('.dialog-content input[type=password]').value;"), "")
        self.assertNotIn("not-the-password", refused)
        wrong = [p for p in saved() if p not in seen]
        seen.extend(wrong)
        for path in wrong:  # a refused password may still leave a revision: it must match too
            self.assertEqual(figures_of(path)["blocked"], "Password needed · 1 file")
        session.type(session.find(PASSWORD_FIELD), "quill-open-7")
        session.click(session.find(UNLOCK))
        unlocked = revision("the unlocked revision", undone)
        self.assertEqual(unlocked["blocked"], "")
        self.assertEqual(unlocked["figure"], f"{int(first['figure'].replace(',', '')) + 5:,}")
        page = session.js("return document.documentElement.outerHTML + JSON.stringify(localStorage);")
        for secret in ("quill-open-7", "not-the-password"):
            self.assertNotIn(secret, page)
            self.assertNotIn(secret, session.stderr())

    def test_quitting_during_a_scan_asks_then_stops_and_closes(self):
        tree = os.path.join(self.home, "Large")
        generated_tree(tree, 12000)
        session = self.launch(tree)
        session.js("""window.__intents = [];
            window.__QUILLMERE_HOST__.listen('active-close', (p) => window.__intents.push(p));""")
        session.js("document.querySelector('button.count').click();")
        until("the running view", lambda: session.route() == "running")
        wid = until("the window", lambda: shell_window(until("the process", lambda: process_of(tree))))
        subprocess.run(["xdotool", "windowfocus", "--sync", str(wid)], check=True, timeout=DEADLINE)
        subprocess.run(["xdotool", "key", "--clearmodifiers", "ctrl+q"], check=True, timeout=DEADLINE)
        heading = until("the close confirmation", lambda: session.js(
            "const h = document.querySelector('[role=dialog] h2'); return h && h.textContent;"))
        self.assertEqual(heading, "Stop and close?")
        self.assertEqual(session.js("return window.__intents;"), ["app"])
        session.js("[...document.querySelectorAll('[role=dialog] button')]"
                   ".find((b) => b.textContent === 'Stop and close').click();")
        status = os.path.join(self.home, "status")
        end = time.monotonic() + DEADLINE
        while not os.path.exists(status) and time.monotonic() < end:
            time.sleep(0.05)
        with open(status) as f:
            self.assertEqual(f.read().strip(), "0", session.stderr())
        saved = [os.path.join(d, n) for d, _, names in os.walk(os.path.join(self.home, "data"))
                 for n in names if n.endswith(".quillmere")]
        self.assertEqual(len(saved), 1, saved)
        code, out, err = cli("inspect", saved[0])
        self.assertEqual(code, 0, err)
        self.assertIn(json.loads(out).get("state"), ("cancelled", "interrupted", "completed"))


def xdotool(*args):
    subprocess.run(["xdotool", *args], check=True, timeout=DEADLINE)


class Clipboard:
    """The CLIPBOARD selection as another client gives it, read through a
    window of our own."""

    def __init__(self):
        self.display = display.Display()
        self.window = self.display.screen().root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        self.atom = self.display.intern_atom("CLIPBOARD")

    def close(self):
        self.display.close()

    def clear(self):
        """Takes the selection, so that only a later copy gives a text."""
        self.window.set_selection_owner(self.atom, X.CurrentTime)
        self.display.flush()

    def text(self):
        """The text its owner gives, or None while it is still ours."""
        owner = self.display.get_selection_owner(self.atom)
        if getattr(owner, "id", owner) in (X.NONE, self.window.id):
            return None
        prop = self.display.intern_atom("QUILLMERE_TEST_CLIPBOARD")
        self.window.convert_selection(self.atom, self.display.intern_atom("UTF8_STRING"), prop, X.CurrentTime)
        self.display.flush()

        def notified():
            while self.display.pending_events():
                e = self.display.next_event()
                if e.type == X.SelectionNotify:
                    return [e]
            return None

        [e] = until("the clipboard's owner to answer", notified)
        if e.property == X.NONE:
            return None
        data = self.window.get_full_property(prop, X.AnyPropertyType)
        return data.value.decode("utf-8", "replace") if data else None


def choose_folder(path, title="Choose results folder"):
    """Accepts `path`, typed in, in the toolkit's folder dialog once it shows.
    Return is pressed only once the dialog's location entry is read back
    holding the path; until then the entry is opened and typed into again (a
    dialog just mapped may drop keys or not yet have its entry focused)."""
    visible = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                     capture_output=True, text=True, timeout=DEADLINE).stdout.split()
    dialog = until("the folder dialog", visible)[0]
    clipboard = Clipboard()
    try:
        def entered():
            try:
                xdotool("windowfocus", "--sync", dialog)
                # alt+Home leaves the "Recent" list the dialog opens on, where its
                # Open button stays disabled; ctrl+L opens the location entry.
                xdotool("key", "--clearmodifiers", "alt+Home", "ctrl+l", "ctrl+a")
                xdotool("type", "--clearmodifiers", path)
                clipboard.clear()
                xdotool("key", "--clearmodifiers", "ctrl+a", "ctrl+c")
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                return False  # the dialog is not there to take keys
            # The keys are sent, not yet taken: on a busy machine the dialog
            # may still be typing the path when the copy is asked for, so the
            # copy is awaited (a bound, not a measure) before the entry is
            # judged or typed into again.
            shown = None
            end = time.monotonic() + COPY_BOUND
            while shown is None and time.monotonic() < end:
                shown = clipboard.text()
                if shown is None:
                    time.sleep(0.05)
            # The entry completes a folder's name with its "/".
            return shown is not None and shown.rstrip("/") == path.rstrip("/")

        until("the folder dialog's location entry to hold the path", entered)
    finally:
        clipboard.close()
    xdotool("key", "--clearmodifiers", "Return")
    until("the folder dialog to close", lambda: not visible())


def drop(wid, uris):
    """Drops the text/uri-list of `uris` in the middle of the window `wid` as
    a file manager does (the XDND protocol), and waits until it is taken."""
    d = display.Display()
    try:
        atom = d.intern_atom
        root = d.screen().root
        source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
        target = d.create_resource_object("window", wid)
        listed = atom("text/uri-list")
        source.set_selection_owner(atom("XdndSelection"), X.CurrentTime)
        geometry = target.get_geometry()
        at = target.translate_coords(root, geometry.width // 2, geometry.height // 2)
        where = (at.x << 16) | at.y

        def send(name, *data):
            target.send_event(event.ClientMessage(window=target, client_type=atom(name),
                                                  data=(32, [source.id, *data, *[0] * (4 - len(data))])))
            d.flush()

        def answered(name):
            def seen():
                while d.pending_events():
                    e = d.next_event()
                    if e.type == X.SelectionRequest:
                        e.requestor.change_property(e.property, e.target, 8, "".join(f"{u}\r\n" for u in uris).encode())
                        e.requestor.send_event(event.SelectionNotify(time=e.time, requestor=e.requestor,
                                                                     selection=e.selection, target=e.target,
                                                                     property=e.property))
                        d.flush()
                    elif e.type == X.ClientMessage and e.client_type == atom(name):
                        return True
                return False
            until("the window's " + name, seen)

        send("XdndEnter", 5 << 24, listed)
        send("XdndPosition", 0, where, X.CurrentTime, atom("XdndActionCopy"))
        answered("XdndStatus")
        send("XdndDrop", 0, X.CurrentTime)
        answered("XdndFinished")
    finally:
        d.close()


def csv_rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.reader(f))


def total_of(path):
    code, out, err = cli("query", path, "--brief", "--limit", "1")
    assert code == 0, err
    return json.loads(out)["total"]


def committed(document):
    """How many records a scan being written has committed so far."""
    try:
        with sqlite3.connect(f"file:{document}?mode=ro", uri=True, timeout=0.2) as db:
            return db.execute("SELECT count(*) FROM records").fetchone()[0]
    except sqlite3.Error:
        return 0  # not created yet


def interrupted_scan(home):
    """A saved scan whose `--cli scan` was killed once it had committed records."""
    tree = os.path.join(home, "Killed")
    generated_tree(tree, 3000)
    out = os.path.join(home, "killed")
    document = os.path.join(out, "scan.quillmere")
    proc = subprocess.Popen([EXE, "--cli", "scan", tree, "--output", out],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    until("committed records", lambda: proc.poll() is not None or committed(document) >= 10)
    proc.kill()
    proc.wait(timeout=DEADLINE)
    code, out, err = cli("inspect", document)
    assert code == 0, err
    assert json.loads(out)["state"] == "interrupted", "the scan ended before it was killed"
    return document


# The receipt of an export started in the window (not that of the opened scan's reports), once shown.
RECEIPT = """const r = document.querySelector('.receipt');
    return r && /^(Reports exported|Partial reports exported|Export stopped|Export incomplete)/.test(r.textContent)
      ? r.textContent : null;"""


class Chosen(Homed):
    """Export and recovery into folders chosen in the toolkit's file dialog."""

    route = "report"

    def test_export_into_a_chosen_folder_writes_the_command_line_rows(self):
        copy = os.path.join(self.home, "samples")
        shutil.copytree(os.path.join(SOURCE, "samples"), copy)
        code, _, err = cli("scan", copy, "--output", os.path.join(self.home, "scanned"))
        self.assertEqual(code, 0, err)
        document = os.path.join(self.home, "scanned", "scan.quillmere")
        session = self.launch(document)
        chosen = os.path.join(self.home, "Chosen exports")
        os.mkdir(chosen)
        session.click(session.button("Export"))
        choose_folder(chosen)
        receipt = until("the receipt", lambda: session.js(RECEIPT))
        [folder] = os.listdir(chosen)
        self.assertTrue(receipt.startswith("Reports exported"), receipt)
        self.assertIn(os.path.join(chosen, folder), receipt)
        code, _, err = cli("export", document, "--output", os.path.join(self.home, "cli-export"))
        self.assertEqual(code, 0, err)
        expected = csv_rows(os.path.join(self.home, "cli-export", "results.csv"))
        self.assertGreater(len(expected), 1)
        self.assertEqual(csv_rows(os.path.join(chosen, folder, "results.csv")), expected)

    def test_an_interrupted_scan_recovers_into_a_chosen_folder_and_opens(self):
        document = interrupted_scan(self.home)
        session = self.launch(document)
        chosen = os.path.join(self.home, "Chosen recovery")
        os.mkdir(chosen)
        more = "return document.querySelector('details.more-actions > summary');"
        session.click(session.find(more))
        session.click(session.button("Recover saved scan"))
        choose_folder(chosen)
        until("the recovered scan offered", lambda: session.js("""return [...document.querySelectorAll('.more-actions button')]
            .some((b) => b.textContent === 'Open recovered scan');"""))
        session.click(session.find(more))
        session.click(session.button("Open recovered scan", "document.querySelector('.more-actions')"))
        # The reply may reach the page before the folder's listing shows the file.
        [recovered] = until("the recovered file", lambda: [n for n in os.listdir(chosen) if n.endswith(".quillmere")])
        recovered = os.path.join(chosen, recovered)
        self.assertEqual(total_of(recovered), total_of(document))
        # The host's list, not the one the page shows (Reopened checks that one).
        opened = lambda: (session.invoke("intake_state")["value"]["recents"] or [{}])[0].get("path")
        until("the recovered scan opened", lambda: opened() == recovered)
        expected = figures_of(recovered)
        until("the recovered scan's figures", lambda: session.js(SHOWN) == expected)


# The review's enabled "Unlock" button and its password field.
UNLOCK = """return [...document.querySelectorAll('.dialog-content button')]
    .find((b) => b.textContent === 'Unlock' && !b.disabled);"""
PASSWORD_FIELD = "return document.querySelector('.dialog-content input[type=password]');"


def refused_unlock(session, password):
    """Unlocks the review's blocked file with a wrong `password`; returns the refusal."""
    session.click(session.find(UNLOCK))
    session.type(session.find(PASSWORD_FIELD), password)
    session.click(session.find(UNLOCK))
    return until("the refusal", lambda: session.js(
        "const e = document.querySelector('.password-error'); return e && e.textContent;"))


def shot(session, name):
    """The window's screenshot as an artefact `name`.png."""
    if ARTIFACTS:
        os.makedirs(ARTIFACTS, exist_ok=True)
        with open(os.path.join(ARTIFACTS, name + ".png"), "wb") as f:
            f.write(base64.b64decode(session.call("GET", session.session + "/screenshot")))


def locked_samples(home):
    """A copy of the samples with a password-protected PDF ("Locked.pdf")."""
    copy = os.path.join(home, "samples")
    shutil.copytree(os.path.join(SOURCE, "samples"), copy)
    subprocess.run(["qpdf", "--encrypt", "quill-open-7", "quill-owner-7", "256", "--",
                    os.path.join(copy, "reports", "annual-report.pdf"),
                    os.path.join(copy, "reports", "Locked.pdf")], check=True, timeout=DEADLINE)
    return copy


ESCAPE = "\ue00c"  # the WebDriver keys
ENTER = "\ue007"


def scanned_samples(home):
    """The saved scan of a copy of the samples, counted by the command line."""
    copy = os.path.join(home, "samples")
    shutil.copytree(os.path.join(SOURCE, "samples"), copy)
    code, _, err = cli("scan", copy, "--output", os.path.join(home, "scanned"))
    assert code == 0, err
    return os.path.join(home, "scanned", "scan.quillmere")


class Refocused(Homed):
    """Where the focus and the page stand after the review closes."""

    def test_escape_after_a_failed_unlock_leaves_the_page_and_focuses_the_link(self):
        # Scanned in the window, so that a retry needs no folder chosen again.
        session = self.launch(locked_samples(self.home))
        session.click(session.find("return document.querySelector('button.count');"))
        until("the report", lambda: (lambda v: v if v and v["figure"] else None)(session.js(SHOWN)))
        link = "return [...document.querySelectorAll('button')].find((b) => b.textContent === 'Password needed · 1 file' && !b.disabled);"
        session.find(link)
        # The page taller than the window, so that a focus that scrolls would move it.
        self.assertTrue(session.js("return document.documentElement.scrollHeight > window.innerHeight + 400;"))
        session.click(session.find(link))
        refused_unlock(session, "not-the-password")
        before = session.js("return window.scrollY;")
        session.type(session.find(PASSWORD_FIELD), ESCAPE)
        until("the review to close", lambda: not session.js("return document.querySelector('.dialog-content');"))
        # Settled: the page no longer busy and the link enabled again.
        session.find(link)
        shown = session.js("""const a = document.activeElement;
            return [window.scrollY, a && a.textContent, a && a.getBoundingClientRect().top >= 0
                    && a.getBoundingClientRect().bottom <= window.innerHeight];""")
        shot(session, "window-review-closed-after-failed-unlock")
        self.assertEqual(shown, [before, "Password needed · 1 file", True])


class Waited(Homed):
    """A control that opens a folder dialog keeps the focus while the
    dialog is open and once it is dismissed."""

    def test_escape_on_the_export_folder_dialog_leaves_the_focus_on_export(self):
        session = self.launch(scanned_samples(self.home))
        until("the report", lambda: session.route() == "report" and session.js(SHOWN))
        export = "return [...document.querySelectorAll('.app-header button')].find((b) => b.textContent === 'Export' && !b.disabled) || null;"
        session.js("arguments[0].focus();", session.find(export))
        session.keys(ENTER)
        title = "Choose results folder"
        visible = lambda: subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"],
                                         capture_output=True, text=True, timeout=DEADLINE).stdout.split()
        dialog = until("the folder dialog", visible)[0]
        focused = """const a = document.activeElement;
            return a && a !== document.body ? a.getAttribute('aria-label') || a.textContent.trim() : 'body';"""
        while_open = session.js(focused)

        def dismissed():
            try:
                xdotool("windowfocus", "--sync", dialog)
                xdotool("key", "--clearmodifiers", "Escape")
            except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
                pass  # the dialog went meanwhile
            return not visible()

        until("the folder dialog to close", dismissed)
        # Settled: the page no longer waits on the dialog.
        until("Export available again", lambda: session.js(
            "const b = document.querySelector('.app-header button.export'); return b && !b.disabled && !b.hasAttribute('aria-disabled');"))
        shot(session, "window-export-dialog-dismissed")
        self.assertEqual([while_open, session.js(focused)], ["Export", "Export"])


class Found(Homed):
    """The review's own Find files in the window: the pressed button goes
    with the find view, and the focus must not stay on what stands in its
    place."""

    def test_the_reviews_find_files_takes_what_is_typed_and_escape_returns_to_the_opener(self):
        session = self.launch(scanned_samples(self.home))
        until("the report", lambda: session.route() == "report" and session.js(SHOWN))
        session.click(session.button("Scan details"))
        session.click(session.button("Find files", "document.querySelector('.dialog-content')"))
        session.find("return document.querySelector('.dialog-content input[type=search]');")
        focused = "const a = document.activeElement; return a && a !== document.body ? a.textContent || a.getAttribute('aria-label') : 'body';"
        # The key presses go wherever the focus is.
        session.keys("annual")
        typed = session.js("return document.querySelector('.dialog-content input[type=search]').value;")
        shot(session, "window-review-find-typed")
        self.assertEqual(typed, "annual", session.js(focused))
        session.keys(ESCAPE)
        until("the review to close", lambda: not session.js("return document.querySelector('.dialog-content');"))
        self.assertEqual(until("the focus", lambda: session.js(focused)), "Scan details")


class Reopened(Homed):
    """A saved scan opened again from outside after a correction moved its
    recent entry to the revision."""

    def test_recent_scans_after_opening_the_original_saved_file_open_it(self):
        folder = os.path.join(self.home, "samples")
        shutil.copytree(os.path.join(SOURCE, "samples"), folder)
        session = self.launch(folder)
        session.click(session.find("return document.querySelector('button.count');"))
        until("the report", lambda: (lambda v: v if v and v["figure"] else None)(session.js(SHOWN)))
        [original] = session.invoke("intake_state")["value"]["recents"]
        original = original["path"]
        session.click(session.find("""return [...document.querySelectorAll('[role=tab]')]
            .find((b) => b.textContent.startsWith('All files'));"""))
        session.click(session.find("""return [...document.querySelectorAll('.file-table button.file-name')]
            .find((b) => b.textContent.includes('annual-report.pdf'));"""))
        session.click(session.button("Count as 1 page", "document.querySelector('.inspector')"))
        revision = until("the entry to name the revision", lambda: (lambda p: p if p != original else None)(
            session.invoke("intake_state")["value"]["recents"][0]["path"]))
        self.assertEqual(os.path.basename(os.path.dirname(revision)), "Revisions")
        pid = until("the process", lambda: process_of(folder))
        self.assertEqual(session.quit_by_key(pid), "0", session.stderr())
        session.end()

        session = self.launch(original)
        until("the opened scan", lambda: session.route() == "report" and session.js(SHOWN))
        session.click(session.button("Recent scans"))
        row = "return document.querySelector('.recent-row:not([disabled])');"
        # The list the page shows is the one the host keeps once it opened the file.
        shown = until("the entry's totals", lambda: session.js("""const r = document.querySelector('.recent-row');
            const s = r && r.querySelector('.recent-summary');
            return s && s.textContent !== 'Loading' ? [document.querySelectorAll('.recent-entry').length, s.textContent] : null;"""))
        self.assertEqual(shown[0], 1)
        self.assertNotEqual(shown[1], "Totals unavailable")
        self.assertEqual(session.js("return [...document.querySelectorAll('.recent-entry dd')].map((d) => d.textContent);")[-1],
                         session.invoke("intake_state")["value"]["recents"][0]["path"])
        shot(session, "window-recent-scans-after-reopening")
        session.click(session.find(row))
        until("the report again", lambda: session.route() == "report" and session.js(SHOWN))
        self.assertEqual(session.js("const e = document.querySelector('.notice-danger'); return e ? e.textContent : '';"), "")


class Viewed(Homed):
    """How the window shows the page: where an opened report stands, and the
    number format of a locale without a language."""

    def test_an_opened_report_keeps_the_header_in_view(self):
        session = self.launch(scanned_samples(self.home))
        # Taller than the window: a focus that scrolled the main region into view would move it.
        where = """return document.querySelector('.qmw-app[data-phase="loading-results"]') ? null
            : [window.scrollY, document.querySelector('.app-header').getBoundingClientRect().top,
               document.documentElement.scrollHeight > window.innerHeight];"""
        opened = until("the report", lambda: session.route() == "report" and session.js(SHOWN) and session.js(where))
        shot(session, "window-opened-report")
        self.assertEqual(opened, [0, 0, True])

    def test_a_locale_without_a_language_formats_numbers_with_grouping(self):
        for locale in ("C.UTF-8", "POSIX"):
            with self.subTest(locale=locale):
                session = Session(self.home, LC_ALL=locale, LANG=locale)
                try:
                    shown = until("the page", lambda: session.js("""return document.querySelector('.app-header')
                        ? [navigator.language.toLowerCase(), new Intl.NumberFormat().format(282001)] : null;"""))
                finally:
                    session.end()
                self.assertEqual(shown, ["en-us", "282,001"])


class Unnamed(Homed):
    """A folder whose name is not UTF-8, given as a launch argument, dropped on
    the window or chosen in the folder dialog: refused alone, by the command
    line's role and text and the name it shows, and nothing is made."""

    def setUp(self):
        super().setUp()
        self.bad = os.path.join(os.fsencode(self.home), b"caf\xff")
        os.mkdir(self.bad)
        self.good = os.path.join(self.home, "Letters")
        os.mkdir(self.good)
        self.refusal = f"Source: {self.home}/caf\ufffd: Scan source path is not valid UTF-8"

    def refused(self, session):
        """The page error, once it shows."""
        return until("the refusal", lambda: session.js(
            "const e = document.querySelector('.notice-danger'); return e && e.textContent;"))

    def assert_nothing_made(self, session):
        self.assertEqual(os.listdir(self.bad), [])
        made = [os.path.join(d, n) for d, _, names in os.walk(self.home) for n in names if n.endswith(".quillmere")]
        self.assertEqual(made, [])
        results = session.invoke("results_folder")["value"]  # made when asked for, empty
        self.assertEqual(os.listdir(results) if os.path.exists(results) else [], [])

    def test_a_launch_argument_is_refused(self):
        session = self.launch(raw=[self.bad])
        self.assertEqual(self.refused(session), self.refusal)
        self.assertEqual(session.route(), "home")
        shot(session, "window-refused-argument")
        self.assertEqual(session.invoke("take_open_requests"), {"value": None})
        self.assert_nothing_made(session)

    def test_a_drop_is_refused_alone(self):
        session = self.launch()
        until("the home route", lambda: session.route() == "home")
        wid = until("the window", lambda: shell_window(until("the process", lambda: session_pid(self.home))))
        uri = "file://" + urllib.parse.quote(self.bad)
        drop(wid, [uri])
        self.assertEqual(self.refused(session), self.refusal)
        self.assertEqual(session.route(), "home")
        # With a folder that opens: that folder opens, then the refusal shows.
        session.js("document.querySelector('.notice-danger')?.remove();")
        drop(wid, ["file://" + urllib.parse.quote(self.good), uri])
        self.assertEqual(self.refused(session), self.refusal)
        self.assertEqual(session.route(), "new")
        self.assertEqual(session.js("return document.querySelector('.intake-title').title;"), self.good)
        shot(session, "window-refused-drop")
        self.assert_nothing_made(session)

    def test_a_chosen_folder_is_refused(self):
        session = self.launch()
        until("the home route", lambda: session.route() == "home")
        session.js(WATCH_ROUTES)
        session.click(session.button("Choose folder"))
        # Its name cannot be typed: the dialog takes the folder's URI.
        choose_folder("file://" + urllib.parse.quote(self.bad) + "/", "Choose folder to count")
        self.assertEqual(self.refused(session), self.refusal)
        self.assertEqual(session.js("return window.__routes;"), [])
        shot(session, "window-refused-chooser")
        self.assert_nothing_made(session)


NO_AREA = "Margins must leave a printable area"
TOO_SMALL = "The page must fit at least two characters and one line"
# Paper, width, height, margin, font size, line spacing and the editor's refusal.
TEXT_PAGES = [
    ("Letter", 612, 792, 306, 10, 120, NO_AREA),
    ("Letter", 612, 792, 72, 72, 120, ""),
    ("Letter", 612, 792, 250, 72, 120, ""),  # two characters a line
    ("Letter", 612, 792, 280, 72, 120, TOO_SMALL),  # one
    ("Custom", 2000, 144, 0, 72, 200, ""),  # one line
    ("Custom", 2000, 144, 60, 72, 300, TOO_SMALL),  # none
]
REFUSED_SETTINGS = "Check page settings, extension rules, workers and timeout"
RECENTS = "return [...document.querySelectorAll('.recent-entry')].length;"


class Remembered(Homed):
    """The Text editor against the service's start_scan, and what a restart keeps."""

    def setUp(self):
        super().setUp()
        self.folder = os.path.join(self.home, "Notes")
        os.mkdir(self.folder)
        with open(os.path.join(self.folder, "note.txt"), "w") as f:
            f.write("A line of text\n" * 200)

    def text_editor(self, session):
        session.click(session.button("Scan settings"))
        session.click(session.find("""return [...document.querySelectorAll('button.settings-row')]
            .find((b) => b.textContent.startsWith('Text')) || null;"""))
        return session.find("return document.querySelector('form[aria-label=\"Text pages\"]');")

    def edit_text_page(self, session, paper, width, height, margin, font, spacing):
        """The editor's refusal of the page, or "" once it saved it."""
        form = self.text_editor(session)
        session.click(session.find("return arguments[0].querySelector(`option[value=${arguments[1]}]`);",
                                   form, paper))
        fields = {"paperWidthPoints": width, "paperHeightPoints": height} if paper == "Custom" else {}
        fields.update(marginPoints=margin, fontSizePoints=font, lineSpacingPercent=spacing)
        for name, value in fields.items():
            field = session.find("return arguments[0].querySelector(`[name=${arguments[1]}]`);", form, name)
            session.call("POST", session.element(field) + "/clear", {})
            session.type(field, str(value))
        session.click(session.find("return arguments[0].querySelector('button[type=submit]');", form))
        outcome = until("the editor's answer", lambda: session.js("""
            const error = document.querySelector('.settings-error');
            if (error) return [error.textContent];
            return document.querySelector('form[aria-label="Text pages"]') ? null : [''];"""))[0]
        session.click(session.find("return document.querySelector('.dialog-close');"))
        until("the dialog to close", lambda: not session.js("return document.querySelector('.settings');"))
        return outcome

    def test_text_pages_agree_with_start_scan_and_a_restart_keeps_recents_and_settings(self):
        session = self.launch(self.folder)
        until("the new-scan route", lambda: session.route() == "new")
        destination = session.invoke("results_folder")["value"]
        outcomes, kept = [], None
        for paper, width, height, margin, font, spacing, _ in TEXT_PAGES:
            refusal = self.edit_text_page(session, paper, width, height, margin, font, spacing)
            defaults = session.invoke("intake_state")["value"]["defaults"]
            profile = {**defaults["textProfile"], "paperWidthPoints": width, "paperHeightPoints": height,
                       "marginPoints": margin, "fontSizePoints": font, "lineSpacingPercent": spacing}
            if refusal:
                reply = session.invoke("start_scan", {"request": {
                    **defaults, "textProfile": profile, "source": self.folder, "destination": destination}})
                outcomes.append((refusal, REFUSED_SETTINGS in reply.get("error", "")))
                continue
            # The page starts a scan with the saved page; the service keeps what it accepted.
            session.js(WATCH_ROUTES)
            if session.route() == "new":
                session.click(session.button("Count pages"))
            else:
                session.click(session.button("New scan"))
                choose_folder(self.folder, "Choose folder to count")
            until("the report", lambda: "running" in session.js("return window.__routes;")
                  and session.route() == "report" and session.js(SHOWN))
            stored = session.invoke("intake_state")["value"]["defaults"]["textProfile"]
            outcomes.append((refusal, stored != profile))
            kept = profile
        # Each refused by the editor is refused by the service, each saved is accepted.
        self.assertEqual(outcomes, [(refusal, bool(refusal)) for *_, refusal in TEXT_PAGES])
        recents = session.invoke("intake_state")["value"]["recents"]
        self.assertEqual(len(recents), 3)
        # Closed by its quit key, the window's process ends (once the page's
        # reads still running are stopped); a new one starts on the home route.
        pid = until("the process", lambda: process_of(self.folder))
        self.assertEqual(session.quit_by_key(pid), "0", session.stderr())
        session.end()
        session = self.launch()
        until("the recent scans", lambda: session.route() == "home" and session.js(RECENTS) == 3)
        self.assertEqual(session.invoke("intake_state")["value"]["recents"], recents)
        form = self.text_editor(session)
        shown = session.js("""return Object.fromEntries([...arguments[0].querySelectorAll('[name]')]
            .map((e) => [e.name, e.value]));""", form)
        fields = ("paperWidthPoints", "paperHeightPoints", "marginPoints", "fontSizePoints", "lineSpacingPercent",
                  "tabWidth")
        self.assertEqual(shown, {"paper": "Custom", **{name: str(kept[name]) for name in fields}})


if __name__ == "__main__":
    unittest.main()
