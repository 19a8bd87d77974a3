#!/usr/bin/python3
"""The real application on a private desktop. Run inside tests/desktop/with_openbox_display, which gives
an X server with openbox, a private D-Bus and a private HOME, XDG_DATA_HOME and XDG_RUNTIME_DIR.

  app_desktop_test.py dictation PROGRAM MODEL_CACHE
      A private PulseAudio server whose default source is a pipe, a tray watcher double and a text-entry
      client window with the focus: the shortcut is held while espeak-ng speech goes into the pipe, then
      released; the client receives the transcript of the trained Moonshine tiny model, and the history
      command lists the entry with its recording.
  app_desktop_test.py dictation-beside-load PROGRAM MODEL_CACHE
      The same dictation while one busy loop per CPU the test may use runs beside the application, from
      the press until the text has arrived: the text still comes, and soon after the release.
  app_desktop_test.py live-dictation PROGRAM MODEL_CACHE
      The same desktop with about fifty seconds of speech in sentences with pauses: the first chunk is
      decoded while the shortcut is still held, the client receives the whole text, and it is as good as
      the history job's batch transcript of the very recording.
  app_desktop_test.py external PROGRAM
      No tray host and no sound server at all (the always-on microphone cannot open): the application
      still comes up, hidden as "--start-hidden" asks; second launches with each argument and
      kill -USR1 / -USR2 reach the coordinator, and a plain second launch shows the window.
  app_desktop_test.py setup-failure PROGRAM
      The data folder cannot be made: the process ends with a failure status instead of idling on.
  app_desktop_test.py recovery PROGRAM
      A history.db that is not a database, a settings file that is not JSON, and a settings write and a
      tray folder left by processes that are gone: the application comes up with a new history, keeps
      both files aside, says where in the log and in the window, removes the leftovers, and removes its
      own tray folder when SIGTERM ends it.
"""
import glob
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../tray/tests"))
from tray_overlay_desktop_test import Watcher  # noqa: E402

from gi.repository import Gio, GLib  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
CLIENT = os.path.join(HERE, "../../../tests/desktop/text_entry_client.py")
TINY_FILE = "moonshine-tiny-Q8_0.gguf"
TINY_ID = "sonvera/moonshine-tiny-gguf/" + TINY_FILE
# Moonshine tiny hears this espeak-ng sentence word for word however much silence the recording starts
# with; others (the pangram among them) it mishears by up to six words as that silence varies.
SENTENCE = "Thank you for your help with the project."

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)
    return condition


def data_dir():
    return os.path.join(os.environ["XDG_DATA_HOME"], "org.sonvera.Sonvera")


def log_text():
    try:
        with open(os.path.join(data_dir(), "logs", "sonvera.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def wait_for(seconds, until):
    """Polls; the bus doubles answer on the main loop's own thread meanwhile."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if until():
            return True
        time.sleep(0.05)
    return bool(until())


def run_main_loop():
    loop = GLib.MainLoop()
    threading.Thread(target=loop.run, daemon=True).start()
    return loop


def write_settings(settings):
    os.makedirs(data_dir(), exist_ok=True)
    with open(os.path.join(data_dir(), "settings_store.json"), "w") as f:
        json.dump({"settings": settings}, f)


class App:
    """The application under test, its output kept in a file beside the data folder."""

    def __init__(self, program, *args, env=None):
        self.output_path = os.path.join(os.environ["HOME"], "app-output.txt")
        self.output = open(self.output_path, "ab")
        environment = dict(os.environ)
        environment.update(env or {})
        self.process = subprocess.Popen([program, *args], stdout=self.output, stderr=subprocess.STDOUT,
                                        env=environment)

    def alive(self):
        return self.process.poll() is None

    def text(self):
        with open(self.output_path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def stop(self):
        if self.alive():
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.output.close()


def second_launch(program, *args):
    """A second launch hands its arguments over and ends at once."""
    done = subprocess.run([program, *args], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    return done.returncode


def count(text, line):
    return text.count(line)


# ---------------------------------------------------------------------------------------------------------
# Sound: a private PulseAudio server whose default source is a pipe fed in real time.

class PulseServer:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="pulse-")
        self.fifo = os.path.join(os.environ["XDG_RUNTIME_DIR"], "mic.fifo")
        env = dict(os.environ, HOME=self.folder)
        self.process = subprocess.Popen(
            ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no", "--log-level=error",
             "--load=module-native-protocol-unix auth-anonymous=1", "--load=module-null-sink sink_name=out",
             f"--load=module-pipe-source source_name=mic file={self.fifo} format=s16le rate=16000 channels=1"],
            env=env)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if os.path.exists(self.fifo) and subprocess.run(["pactl", "info"], capture_output=True).returncode == 0:
                break
            time.sleep(0.1)
        subprocess.run(["pactl", "set-default-source", "mic"], capture_output=True)
        self.pipe = os.open(self.fifo, os.O_WRONLY)
        self.queue = []
        self.lock = threading.Lock()
        self.running = True
        self.feeder = threading.Thread(target=self.feed, daemon=True)
        self.feeder.start()

    def feed(self):
        """10 ms blocks at real-time pace: queued speech first, silence otherwise. A write that waited
        (nothing read the pipe, as before the first recording) is not made up for with a burst, which a
        microphone never sends and which overflows the recorder's two seconds of ring."""
        block = 320
        next_at = time.monotonic()
        while self.running:
            with self.lock:
                chunk = self.queue.pop(0) if self.queue else bytes(block)
            try:
                os.write(self.pipe, chunk)
            except OSError:
                return
            now = time.monotonic()
            next_at = max(next_at + 0.01, now - 0.05)
            time.sleep(max(0.0, next_at - now))

    def say(self, pcm):
        with self.lock:
            self.queue.extend(pcm[i:i + 320] for i in range(0, len(pcm), 320))

    def speaking(self):
        with self.lock:
            return bool(self.queue)

    def stop(self):
        self.running = False
        self.feeder.join(2)
        os.close(self.pipe)
        self.process.terminate()
        self.process.wait(10)
        shutil.rmtree(self.folder, ignore_errors=True)


def speech_pcm(text):
    folder = tempfile.mkdtemp(prefix="speech-")
    wav, raw = os.path.join(folder, "speech.wav"), os.path.join(folder, "speech.raw")
    subprocess.run(["espeak-ng", "-v", "en-us", "-s", "150", "-w", wav, text], check=True)
    subprocess.run(["sox", "-D", wav, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer", "-t", "raw",
                    raw, "pad", "0.3", "0.3"], check=True)
    with open(raw, "rb") as f:
        pcm = f.read()
    shutil.rmtree(folder, ignore_errors=True)
    return pcm


def word_errors(expected, got):
    """Word-level edit distance, case and punctuation ignored."""
    def words(text):
        return "".join(c.lower() if c.isalnum() or c.isspace() else " " for c in text).split()
    a, b = words(expected), words(got)
    row = list(range(len(b) + 1))
    for i, wa in enumerate(a, 1):
        previous, row[0] = row[0], i
        for j, wb in enumerate(b, 1):
            previous, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, previous + (wa != wb))
    return row[len(b)]


# ---------------------------------------------------------------------------------------------------------
# The page's command bridge through WebKitWebDriver, with the application as the driver's browser.

class Driver:
    def __init__(self, program, app_log):
        # The driver starts the application with its own environment.
        os.environ["SONVERA_PROGRAM"] = program
        os.environ["SONVERA_APP_LOG"] = app_log
        self.port = 4444 + os.getpid() % 1000
        self.process = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}", "--host=127.0.0.1"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.base = f"http://127.0.0.1:{self.port}"
        for _ in range(100):
            try:
                urllib.request.urlopen(self.base + "/status", timeout=1)
                break
            except OSError:
                time.sleep(0.1)
        launcher = os.path.join(HERE, "../../../tests/real_app/launch-sonvera")
        session = self.request("POST", "/session", {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": launcher, "args": []}}}})
        self.session = session["sessionId"]

    def request(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.base + path, data=data, method=method,
                                         headers={"content-type": "application/json"})
        with urllib.request.urlopen(request, timeout=120) as response:
            return json.loads(response.read())["value"]

    def invoke(self, command, args):
        script = ("const done = arguments[arguments.length - 1];"
                  "window.__SONVERA_IPC__.invoke(arguments[0], arguments[1])"
                  ".then((v) => done({ok: v}), (e) => done({error: String(e)}));")
        return self.request("POST", f"/session/{self.session}/execute/async",
                            {"script": script, "args": [command, args]})

    def script(self, source):
        return self.request("POST", f"/session/{self.session}/execute/sync", {"script": source, "args": []})

    def wait_page(self, seconds=60):
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            try:
                if self.request("POST", f"/session/{self.session}/execute/sync",
                                {"script": "return !!window.__SONVERA_IPC__;", "args": []}):
                    return True
            except OSError:
                pass
            time.sleep(0.2)
        return False

    def stop(self):
        try:
            self.request("DELETE", f"/session/{self.session}")
        except OSError:
            pass
        self.process.terminate()
        self.process.wait(10)


class Client:
    """The front application: a window with one entry, reporting on its standard output."""

    def __init__(self, *options):
        self.process = subprocess.Popen(["/usr/bin/python3", CLIENT, *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True, bufsize=1)
        self.records = []
        self.lock = threading.Lock()
        threading.Thread(target=self.read, daemon=True).start()

    def read(self):
        for line in self.process.stdout:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            with self.lock:
                self.records.append(record)

    def has(self, key):
        with self.lock:
            return any(key in r for r in self.records)

    def text(self):
        with self.lock:
            self.records = [r for r in self.records if "text" not in r]
        self.process.stdin.write("text\n")
        self.process.stdin.flush()
        wait_for(5, lambda: self.has("text"))
        with self.lock:
            return next((r["text"] for r in self.records if "text" in r), "")

    def stop(self):
        self.process.stdin.close()
        try:
            self.process.wait(5)
        except subprocess.TimeoutExpired:
            self.process.kill()


def window_id(name):
    found = subprocess.run(["xdotool", "search", "--name", name], capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[-1] if ids else None


def visible_window_id(name):
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", name], capture_output=True, text=True)
    ids = found.stdout.split()
    return ids[-1] if ids else None


def busy_loops():
    """One plain busy loop at normal priority for every CPU this process may run on."""
    return [subprocess.Popen(["/bin/sh", "-c", "while :; do :; done"]) for _ in os.sched_getaffinity(0)]


def dictation(program, cache, beside_load=False):
    model = os.path.join(cache, TINY_FILE)
    if not check(os.path.exists(model), f"the trained model {model} is in the cache (scripts/setup)"):
        return
    os.makedirs(os.path.join(data_dir(), "models"), exist_ok=True)
    shutil.copy(model, os.path.join(data_dir(), "models", TINY_FILE))
    write_settings({"onboarding_completed": True, "selected_model": TINY_ID, "spoken_languages": ["en"],
                    "log_level": "debug", "audio_feedback": False})
    pcm = speech_pcm(SENTENCE)
    free_the_default_binding()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    loop = run_main_loop()
    wait_for(5, lambda: watcher.owned)
    pulse = PulseServer()
    app_log = os.path.join(os.environ["HOME"], "app-output.txt")
    driver = client = None
    load = []
    try:
        driver = Driver(program, app_log)
        check(driver.wait_page(), "the main window's page has the command bridge")
        check(wait_for(30, lambda: watcher.items), "the application registers its tray item")
        check(wait_for(30, lambda: "Shortcuts initialized successfully" in log_text()),
              "the shortcuts are registered")
        # The page's set-up installs the key synthesiser; a paste before it fails, and on a busy machine
        # the page can take seconds to get there.
        check(wait_for(60, lambda: "Input simulator initialized successfully" in log_text()),
              "the page has set up the key synthesiser")
        client = Client()
        check(wait_for(20, lambda: window_id("text entry client") is not None), "the client window is up")
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id("text entry client")], timeout=20)
        check(wait_for(20, lambda: client.has("focus")), "the client window has the keyboard focus")

        if beside_load:
            load = busy_loops()
        held = hold_shortcut(pulse, pcm)
        check(held, "the shortcut was held while the speech played")
        if beside_load:
            # Beside the busy loops the text follows the release within about a second; a worker whose
            # threads spin for the CPU against them took 18 s here in two runs of three, and minutes on a
            # larger machine.
            released = time.monotonic()
            check(wait_for(10, lambda: client.text().strip() != ""),
                  "the client receives text within 10 s of the release beside the busy loops")
            print(f"     text {time.monotonic() - released:.1f} s after the release", flush=True)
        else:
            # A loaded machine makes the tiny model slow; the wait is long, the check is not timed.
            check(wait_for(400, lambda: client.text().strip() != ""), "the client receives text")
        typed = client.text()
        print(f"     typed: {typed!r}", flush=True)
        # A wrong text, or one that lost its start, is far from the sentence.
        check(word_errors(SENTENCE, typed) <= 2, f"the text is the sentence ({typed!r})")

        answer = driver.invoke("get_history_entries", {"cursor": None, "limit": 10})
        entries = (answer.get("ok") or {}).get("entries", [])
        check(len(entries) == 1, f"the history lists one entry ({answer})")
        if entries:
            entry = entries[0]
            check(entry.get("transcription_text") == typed.strip() or
                  word_errors(entry.get("transcription_text", ""), typed) == 0,
                  "the entry holds the typed text")
            recording = os.path.join(data_dir(), "recordings", entry.get("file_name", "-"))
            check(os.path.getsize(recording) > 44 if os.path.exists(recording) else False,
                  f"the entry's recording {entry.get('file_name')} is on disk")
            path = driver.invoke("get_audio_file_path", {"fileName": entry.get("file_name", "")})
            check(path.get("ok") == recording, f"the history names the recording ({path})")
    finally:
        for busy in load:
            busy.kill()
            busy.wait()
        for part in (client, driver):
            if part:
                part.stop()
        pulse.stop()
        watcher.leave()
        loop.quit()
        if failures and os.path.exists(app_log):
            print(open(app_log, errors="replace").read()[-6000:])
            print(log_text()[-6000:])


STORY = [
    "Every morning the old fisherman walked down to the harbour before sunrise.",
    "He checked his nets, mended the torn parts, and loaded the small wooden boat.",
    "The sea was calm and the sky slowly turned from grey to a soft orange.",
    "Seagulls followed him out past the lighthouse, hoping for an easy breakfast.",
    "By noon he had caught enough fish to feed his family for the whole week.",
    "On the way back he watched the clouds gather above the distant hills.",
    "His daughter waited on the pier with a basket and a warm loaf of bread.",
    "Together they carried the catch to the market in the centre of the village.",
    "The baker, the teacher and the doctor all stopped to buy something from them.",
    "In the evening the family sat by the fire and told stories about the sea.",
]


def live_dictation(program, cache):
    model = os.path.join(cache, TINY_FILE)
    if not check(os.path.exists(model), f"the trained model {model} is in the cache (scripts/setup)"):
        return
    os.makedirs(os.path.join(data_dir(), "models"), exist_ok=True)
    shutil.copy(model, os.path.join(data_dir(), "models", TINY_FILE))
    # Without the recorder's own gate the pauses stay in the recording, where the chunker cuts.
    write_settings({"onboarding_completed": True, "selected_model": TINY_ID, "spoken_languages": ["en"],
                    "log_level": "debug", "audio_feedback": False, "vad_enabled": False,
                    "long_form_chunking": True})
    pcm = b"".join(speech_pcm(sentence) + bytes(16000) for sentence in STORY)
    spoken = " ".join(STORY)
    check(len(pcm) > 47 * 32000, f"{len(pcm) / 32000:.1f} s of speech with pauses")
    free_the_default_binding()

    bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
    watcher = Watcher(bus)
    loop = run_main_loop()
    wait_for(5, lambda: watcher.owned)
    pulse = PulseServer()
    app_log = os.path.join(os.environ["HOME"], "app-output.txt")
    driver = client = None
    try:
        driver = Driver(program, app_log)
        check(driver.wait_page(), "the main window's page has the command bridge")
        check(wait_for(30, lambda: "Shortcuts initialized successfully" in log_text()), "the shortcuts are registered")
        client = Client()
        check(wait_for(20, lambda: window_id("text entry client") is not None), "the client window is up")
        subprocess.run(["xdotool", "windowactivate", "--sync", window_id("text entry client")], timeout=20)
        check(wait_for(20, lambda: client.has("focus")), "the client window has the keyboard focus")

        check(hold_shortcut(pulse, pcm, speech_limit=120), "the shortcut was held while the speech played")
        check(wait_for(400, lambda: client.text().strip() != ""), "the client receives text")
        typed = client.text()
        print(f"     typed: {typed!r}", flush=True)
        check("Live long-form chunking started" in log_text(), "the dictation is chunked live")
        check(" chunks were decoded while recording" in log_text(), "a chunk was decoded while recording")
        check("transcribing in batch" not in log_text() and "transcribing it in batch" not in log_text(),
              "the live chunks make the text")

        answer = driver.invoke("get_history_entries", {"cursor": None, "limit": 10})
        entries = (answer.get("ok") or {}).get("entries", [])
        if check(len(entries) == 1, f"the history lists one entry ({answer})"):
            driver.invoke("retry_history_entry_transcription", {"id": entries[0]["id"]})
            check(wait_for(400, lambda: "Background transcription of" in log_text()),
                  "the history job transcribes the recording again in batch")
            answer = driver.invoke("get_history_entries", {"cursor": None, "limit": 10})
            batch = ((answer.get("ok") or {}).get("entries") or [{}])[0].get("transcription_text", "")
            words = len(spoken.split())
            live_errors, batch_errors = word_errors(spoken, typed), word_errors(spoken, batch)
            print(f"     batch: {batch!r}\n     live WER {live_errors / words:.3f}, "
                  f"batch WER {batch_errors / words:.3f}", flush=True)
            # The batch run reads the stored 16-bit recording, not the live samples: at a near tie the tiny
            # model turns one word into another there (seen: "the sea." and "Nazi." on the same chunk).
            check(live_errors <= batch_errors + 2, "the live text is as good as the batch transcript")
    finally:
        for part in (client, driver):
            if part:
                part.stop()
        pulse.stop()
        watcher.leave()
        loop.quit()
        if failures and os.path.exists(app_log):
            print(open(app_log, errors="replace").read()[-6000:])
            print(log_text()[-6000:])


OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><keyboard></keyboard></openbox_config>
"""


def free_the_default_binding():
    """openbox's own configuration binds Alt+Space to its window menu, which would take the focus from
    the client; the window manager gets a configuration without key bindings."""
    folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "openbox")
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "rc.xml"), "w") as f:
        f.write(OPENBOX_RC)
    subprocess.run(["openbox", "--reconfigure"], capture_output=True, timeout=10)
    time.sleep(0.5)


def hold_shortcut(pulse, pcm, speech_limit=30):
    """Holds the default binding (Alt+Space) around the speech."""
    subprocess.run(["xdotool", "keydown", "alt+space"], timeout=10)
    started = wait_for(10, lambda: "Recording request accepted" in log_text())
    wait_for(5, lambda: "recording is ready" in log_text())
    pulse.say(pcm)
    wait_for(speech_limit, lambda: not pulse.speaking())
    time.sleep(0.4)
    subprocess.run(["xdotool", "keyup", "alt+space"], timeout=10)
    return started


def external(program):
    # The always-on microphone with no sound server at all, and no StatusNotifierWatcher on the bus.
    write_settings({"onboarding_completed": True, "log_level": "debug", "always_on_microphone": True})
    # A stored shortcut that the window manager holds brings the window up to say so (first_press covers
    # that); here the start in the background is under test, so the shortcut is left free.
    free_the_default_binding()
    app = App(program, "--start-hidden", env={"PULSE_SERVER": "unix:/nonexistent/pulse"})
    try:
        check(wait_for(60, lambda: "Signal handlers registered" in log_text() or not app.alive()),
              "the core comes up")
        check(app.alive(), "start-up without a tray host and without a microphone goes on")
        # "start-hidden" with the tray icon enabled: the window waits for the tray to bring it back.
        time.sleep(2)
        check(visible_window_id("Sonvera") is None, "--start-hidden keeps the main window hidden")
        starts = "TranscribeAction::start called for binding: "
        cases = [
            (["--toggle-transcription"], starts + "transcribe\n"),
            (["--toggle-post-process"], starts + "transcribe_with_post_process\n"),
            (["--toggle-post-process", "--toggle-transcription"], starts + "transcribe\n"),
            (["--cancel"], "Initiating operation cancellation"),
        ]
        for args, line in cases:
            before = count(log_text(), line)
            status = second_launch(program, *args)
            check(status == 0, f"a second launch with {args} hands over and ends ({status})")
            check(wait_for(10, lambda: count(log_text(), line) > before), f"{args} reaches the running instance")
        for number, label, line in [(signal.SIGUSR2, "SIGUSR2", starts + "transcribe\n"),
                                    (signal.SIGUSR1, "SIGUSR1", starts + "transcribe_with_post_process\n")]:
            before = count(log_text(), line)
            os.kill(app.process.pid, number)
            check(wait_for(10, lambda: count(log_text(), line) > before and "Received " + label in log_text()),
                  f"kill -{label[3:]} presses the coordinator's binding")
        check(app.alive(), "the instance is still running after every press")
        check(second_launch(program) == 0, "a plain second launch hands over")
        check(wait_for(20, lambda: visible_window_id("Sonvera") is not None), "and shows the main window")
    finally:
        app.stop()
        if failures:
            print(app.text()[-6000:])
            print(log_text()[-6000:])


def setup_failure(program):
    # The data folder's place is taken by a file: no manager can keep its files.
    os.makedirs(os.environ["XDG_DATA_HOME"], exist_ok=True)
    with open(data_dir(), "w") as f:
        f.write("not a folder")
    app = App(program)
    try:
        app.process.wait(90)
    except subprocess.TimeoutExpired:
        pass
    check(not app.alive(), "the process ends")
    check(app.process.returncode not in (None, 0), f"with a failure status ({app.process.returncode})")
    check("Failed to" in app.text(), "and says what failed")
    app.stop()
    if failures:
        print(app.text()[-4000:])


def recovery(program):
    os.makedirs(data_dir(), exist_ok=True)
    junk = b"not a database " * 400
    with open(os.path.join(data_dir(), "history.db"), "wb") as f:
        f.write(junk)
    with open(os.path.join(data_dir(), "settings_store.json"), "w") as f:
        f.write('{"settings": {"onboarding_completed": tru')
    gone = 99999999  # above any pid the kernel hands out
    stale_write = os.path.join(data_dir(), f"settings_store.json.tmp-{gone}")
    with open(stale_write, "w") as f:
        f.write('{"half')
    runtime = os.environ["XDG_RUNTIME_DIR"]
    stale_tray = os.path.join(runtime, f"org.sonvera.Sonvera-tray-{gone}-abcdef")
    os.makedirs(stale_tray)
    open(os.path.join(stale_tray, "sonvera-tray-1.png"), "wb").close()
    app_log = os.path.join(os.environ["HOME"], "app-output.txt")
    pid_file = os.path.join(os.environ["HOME"], "app.pid")
    os.environ["SONVERA_PID_FILE"] = pid_file
    driver = None
    try:
        driver = Driver(program, app_log)
        check(driver.wait_page(), "the main window's page has the command bridge")
        # The settings are reset too, so the log keeps its default level: no debug lines.
        check(wait_for(60, lambda: "and started a new one" in log_text()),
              "the application comes up despite the damaged files")
        kept = glob.glob(os.path.join(data_dir(), "history.db.damaged-*"))
        check(len(kept) == 1, f"the damaged history is kept under a name that says so ({kept})")
        if kept:
            with open(kept[0], "rb") as f:
                check(f.read() == junk, "byte for byte")
            check(kept[0] in log_text(), "the log says where it went")
        settings_kept = os.path.join(data_dir(), "settings_store.json.bak")
        check(os.path.exists(settings_kept), "the unreadable settings are kept as .bak")

        def toasts():
            try:
                return driver.script(
                    "return [...document.querySelectorAll('[data-sonner-toast]')].map((e) => e.textContent);")
            except OSError:
                return []
        if kept:
            check(wait_for(30, lambda: any(kept[0] in text for text in toasts())),
                  "the window says where the history went")
        check(wait_for(30, lambda: any(settings_kept in text for text in toasts())),
              "the window says where the settings went")
        check(driver.invoke("take_start_up_notices", {}).get("ok") == [], "and says it once")
        entries = driver.invoke("get_history_entries", {"cursor": None, "limit": 10})
        check((entries.get("ok") or {}).get("entries") == [], f"the new history answers ({entries})")
        check(not os.path.exists(stale_write), "a settings write of a process that is gone is removed")
        check(not os.path.exists(stale_tray), "a tray folder of a process that is gone is removed")

        with open(pid_file) as f:
            pid = int(f.read())
        own = os.path.join(runtime, f"org.sonvera.Sonvera-tray-{pid}-*")
        check(wait_for(30, lambda: len(glob.glob(own)) == 1), "the application has its own tray folder")
        os.kill(pid, signal.SIGTERM)
        check(wait_for(30, lambda: not glob.glob(own)), "SIGTERM ends it in order and the folder goes")
    finally:
        if driver:
            driver.stop()
        if failures and os.path.exists(app_log):
            print(open(app_log, errors="replace").read()[-6000:])
            print(log_text()[-6000:])


def main():
    mode, program = sys.argv[1], sys.argv[2]
    if mode == "dictation":
        dictation(program, sys.argv[3])
    elif mode == "dictation-beside-load":
        dictation(program, sys.argv[3], beside_load=True)
    elif mode == "live-dictation":
        live_dictation(program, sys.argv[3])
    elif mode == "external":
        external(program)
    elif mode == "setup-failure":
        setup_failure(program)
    elif mode == "recovery":
        recovery(program)
    else:
        print("unknown mode " + mode)
        return 2
    if failures:
        print(f"{len(failures)} check(s) failed", flush=True)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
