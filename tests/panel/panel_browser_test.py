#!/usr/bin/env python3
"""mirdaned's web panel in headless Chromium driven by Selenium, against `mirdaned --simulate` on a
free loopback port: the panel shows the ten simulated boards as the API has them, a click switches
the board, a second browser follows every change through the event stream, keyboard and screen
reader use, a phone-sized window, and the token rules.

    panel_browser_test.py MIRDANED ARTIFACT_DIR [unittest arguments]

Screenshots are kept in ARTIFACT_DIR.
"""
import json
import os
import pathlib
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "support"))
from child_process import start_process  # noqa: E402
from sim_state_file import write_locked  # noqa: E402

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
# How soon a change made anywhere must show in a browser that follows the event stream.
STREAM_BOUND_S = 1.0
# Bounds for things that are not the point of a test (a page loading, a daemon starting).
SLOW_S = 15.0

MIRDANED = None
ARTIFACTS = None
BOARD_COUNT = 10


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Daemon:
    """mirdaned --simulate on a free loopback port, with a token file when given a token."""

    def __init__(self, workdir, token=None, arguments=(), state_file=None, port=None,
                 boards=None):
        self.port = port or free_port()
        self.origin = f"http://127.0.0.1:{self.port}"
        self.token = token
        extra = arguments
        arguments = [MIRDANED, "--simulate", "--listen", f"127.0.0.1:{self.port}"]
        if token is not None:
            token_file = pathlib.Path(workdir) / "token"
            token_file.write_text(token + "\n")
            token_file.chmod(0o600)
            arguments += ["--token-file", str(token_file)]
        arguments += list(extra)
        environment = dict(os.environ)
        environment.pop("MIRDANE_SIM_BOARDS", None)  # all ten boards, unless named
        if boards is not None:
            environment["MIRDANE_SIM_BOARDS"] = boards
        # Boards of this daemon alone, unless the test shares them through a state file.
        environment["MIRDANE_SIM_STATE"] = str(state_file) if state_file else ""
        self.log_path = pathlib.Path(workdir) / "mirdaned.log"
        self.log = open(self.log_path, "ab")
        self.process = start_process(arguments, stdin=subprocess.DEVNULL, stdout=self.log,
                                     stderr=subprocess.STDOUT, env=environment)
        deadline = time.monotonic() + SLOW_S
        while True:
            if self.process.poll() is not None:
                raise AssertionError(f"mirdaned exited with {self.process.returncode}:\n"
                                     + self.log_text())
            try:
                status, _ = self.call("GET", "/api/v1/health")
                if status == 200:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                self.process.kill()
                raise AssertionError("mirdaned did not answer:\n" + self.log_text())
            time.sleep(0.05)

    def log_text(self):
        if not self.log.closed:
            self.log.flush()
        return self.log_path.read_text(errors="replace")

    def call(self, method, path, body=None):
        """(status, decoded JSON body) of one request."""
        headers = {"Accept": "application/json"}
        if self.token is not None:
            headers["Authorization"] = "Bearer " + self.token
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        request = urllib.request.Request(self.origin + path, data=data, method=method,
                                         headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=SLOW_S) as response:
                return response.status, json.loads(response.read() or b"null")
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b"null")

    def board(self, address):
        status, board = self.call("GET", "/api/v1/boards/" + address)
        assert status == 200, (status, board)
        return board

    def board_listed(self, address):
        """The board's object in the list of boards (listed also while absent)."""
        status, listing = self.call("GET", "/api/v1/boards")
        assert status == 200, (status, listing)
        return next(b for b in listing["boards"] if b["address"] == address)

    def set_output(self, address, output, on):
        status, board = self.call("PUT", f"/api/v1/boards/{address}/outputs/{output}", {"on": on})
        assert status == 200, (status, board)
        return board

    def stop(self):
        self.process.terminate()
        try:
            code = self.process.wait(timeout=SLOW_S)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
            code = None
        self.log.close()
        return code


class Browser:
    """One headless Chromium with a fresh profile."""

    def __init__(self, profile):
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        arguments = ["--headless=new", "--disable-dev-shm-usage",
                     "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--no-first-run", "--user-data-dir=" + str(profile)]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")  # Chromium's sandbox refuses to run as root
        for argument in arguments:
            options.add_argument(argument)
        # Every request the page makes, with its headers (Network.requestWillBeSent), and the
        # console, where Chromium names what the daemon's Content-Security-Policy blocked.
        options.set_capability("goog:loggingPrefs", {"performance": "ALL", "browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.set_window_size(1280, 1000)

    def quit(self):
        self.driver.quit()

    def wait(self, condition, message, timeout=SLOW_S):
        return WebDriverWait(self.driver, timeout, poll_frequency=0.02).until(
            lambda driver: condition(), message)

    def open(self, origin):
        self.driver.get(origin + "/")

    def wait_live(self):
        """Until the event stream runs and the board list read after it has been shown."""
        self.wait(lambda: self.driver.execute_script(
            "return document.body.dataset.stream === 'live' && "
            "document.body.dataset.boardsShown === 'true'"), "the event stream never ran")

    def card(self, address):
        return self.driver.find_element(By.CSS_SELECTOR, f'li.board[data-address="{address}"]')

    def switches(self, address):
        return self.card(address).find_elements(By.CSS_SELECTOR, ".switch")

    def switch(self, address, output):
        return self.card(address).find_element(By.CSS_SELECTOR,
                                               f'.switch[data-output="{output}"]')

    def shown_states(self, address):
        return [1 if s.get_attribute("aria-checked") == "true" else 0
                for s in self.switches(address)]

    def wait_shown(self, address, output, on, timeout=SLOW_S):
        wanted = "true" if on else "false"
        self.wait(lambda: self.switch(address, output).get_attribute("aria-checked") == wanted,
                  f"board {address} output {output} never showed {wanted}", timeout)

    def requests(self, origin):
        """(url, headers) of every request made by pages of origin since the last call."""
        sent = []
        for entry in self.driver.get_log("performance"):
            message = json.loads(entry["message"])["message"]
            if message["method"] != "Network.requestWillBeSent":
                continue
            params = message["params"]
            if params.get("documentURL", "").startswith(origin + "/"):
                sent.append((params["request"]["url"], params["request"].get("headers", {})))
        return sent


def wait_api(daemon, address, index, value):
    """Until the daemon reports output index+1 of a board as value (bounded)."""
    deadline = time.monotonic() + SLOW_S
    while daemon.board(address)["states"][index] != value:
        if time.monotonic() > deadline:
            raise AssertionError(f"board {address} output {index + 1} never became {value}")
        time.sleep(0.02)


class Workspace:
    def __init__(self):
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="mirdane-panel-"))
        self.browsers = []

    def browser(self):
        browser = Browser(tempfile.mkdtemp(dir=self.folder, prefix="profile-"))
        self.browsers.append(browser)
        return browser

    def close(self, daemon):
        """Quits the browsers, stops the daemon and fails unless it exited with 0 and the panel
        did nothing that its Content-Security-Policy blocks."""
        blocked = [entry["message"] for browser in self.browsers
                   for entry in browser.driver.get_log("browser")
                   if "Content Security Policy" in entry["message"]]
        for browser in self.browsers:
            browser.quit()
        code = daemon.stop()
        log = daemon.log_text()
        shutil.rmtree(self.folder, ignore_errors=True)
        if code != 0:
            raise AssertionError(f"mirdaned exited with {code}:\n{log}")
        if blocked:
            raise AssertionError("the panel's Content-Security-Policy blocked: " +
                                 "; ".join(blocked))


class OpenPanelTest(unittest.TestCase):
    """A daemon on loopback without a token file: the panel never asks for one."""

    @classmethod
    def setUpClass(cls):
        cls.workspace = Workspace()
        cls.daemon = Daemon(cls.workspace.folder)
        cls.first = cls.workspace.browser()
        cls.second = cls.workspace.browser()
        for browser in (cls.first, cls.second):
            browser.open(cls.daemon.origin)
            browser.wait_live()

    @classmethod
    def tearDownClass(cls):
        cls.workspace.close(cls.daemon)

    def test_every_board_shown_as_the_api_has_it(self):
        status, listing = self.daemon.call("GET", "/api/v1/boards")
        self.assertEqual(status, 200)
        boards = listing["boards"]
        self.assertEqual(len(boards), BOARD_COUNT)
        self.daemon.set_output("1:5", 8, True)  # one state that is not the start-up default
        for browser in (self.first, self.second):
            browser.wait_shown("1:5", 8, True, STREAM_BOUND_S)
            cards = browser.driver.find_elements(By.CSS_SELECTOR, "li.board")
            self.assertEqual([c.get_attribute("data-address") for c in cards],
                             sorted(b["address"] for b in boards))
        for board in boards:
            address = board["address"]
            with self.subTest(board=address):
                now = self.daemon.board(address)
                switches = self.first.switches(address)
                self.assertEqual(len(switches), now["outputs"])
                self.assertEqual(self.first.shown_states(address), now["states"])
                badge = self.first.card(address).find_element(By.CSS_SELECTOR, ".badge")
                self.assertEqual(badge.text, "ok")
                for number, switch in enumerate(switches, start=1):
                    self.assertEqual(switch.aria_role, "switch")
                    self.assertEqual(switch.accessible_name, f"Board {address} output {number}")
                pulses = self.first.card(address).find_elements(By.CSS_SELECTOR, ".pulse")
                self.assertEqual([p.accessible_name for p in pulses],
                                 [f"Pulse board {address} output {n}"
                                  for n in range(1, now["outputs"] + 1)])
        self.daemon.set_output("1:5", 8, False)

    def test_click_switches_board_and_second_browser_follows(self):
        for on in (True, False):
            self.first.switch("0:1", 3).click()
            self.second.wait_shown("0:1", 3, on, STREAM_BOUND_S)
            self.first.wait_shown("0:1", 3, on)
            wait_api(self.daemon, "0:1", 2, 1 if on else 0)
            board = self.daemon.board("0:1")
            self.assertEqual(board["states"], [0, 0, 1 if on else 0, 0, 0])
            if on:
                self.first.driver.execute_script("window.scrollTo(0, 0)")
                self.first.driver.save_screenshot(str(ARTIFACTS / "panel.png"))

    def test_changes_made_elsewhere_reach_both_browsers(self):
        self.daemon.set_output("1:3", 9, True)
        for browser in (self.first, self.second):
            browser.wait_shown("1:3", 9, True, STREAM_BOUND_S)
        states = [1, 0, 1, 0, 1, 0, 1, 0, 1]
        status, _ = self.daemon.call("PUT", "/api/v1/boards/1:2/outputs", {"states": states})
        self.assertEqual(status, 200)
        for browser in (self.first, self.second):
            browser.wait(lambda: browser.shown_states("1:2") == states,
                         "board 1:2 never showed every output", STREAM_BOUND_S)
        self.daemon.call("PUT", "/api/v1/boards/1:2/outputs", {"states": [0] * 9})
        self.daemon.set_output("1:3", 9, False)

    def test_pulse_goes_on_and_the_daemon_switches_it_off(self):
        field = self.first.card("0:4").find_element(By.CSS_SELECTOR, ".pulse-ms")
        field.clear()
        field.send_keys("400")
        self.first.card("0:4").find_element(By.CSS_SELECTOR, '.pulse[data-output="2"]').click()
        self.second.wait_shown("0:4", 2, True, STREAM_BOUND_S)
        self.second.wait_shown("0:4", 2, False, 0.4 + STREAM_BOUND_S)
        self.assertEqual(self.daemon.board("0:4")["states"], [0, 0, 0, 0, 0])

    def test_all_off(self):
        self.daemon.call("PUT", "/api/v1/boards/1:1/outputs", {"states": [1] * 9})
        self.first.wait(lambda: self.first.shown_states("1:1") == [1] * 9,
                        "board 1:1 never showed every output on", STREAM_BOUND_S)
        self.first.card("1:1").find_element(By.CSS_SELECTOR, ".all-off").click()
        self.second.wait(lambda: self.second.shown_states("1:1") == [0] * 9,
                         "board 1:1 never showed every output off", STREAM_BOUND_S)
        self.assertEqual(self.daemon.board("1:1")["states"], [0] * 9)

    def test_refused_request_shows_the_daemon_message_and_changes_nothing(self):
        before = self.daemon.board("0:5")
        status, refusal = self.daemon.call("POST", "/api/v1/boards/0:5/outputs/1/pulse",
                                           {"ms": -5})
        self.assertEqual(status, 400)
        field = self.first.card("0:5").find_element(By.CSS_SELECTOR, ".pulse-ms")
        field.clear()
        field.send_keys("-5")
        self.first.card("0:5").find_element(By.CSS_SELECTOR, '.pulse[data-output="1"]').click()
        detail = self.first.card("0:5").find_element(By.CSS_SELECTOR, ".message")
        self.first.wait(lambda: detail.text == refusal["error"]["message"],
                        "the daemon's message never showed")
        self.assertEqual(self.daemon.board("0:5")["states"], before["states"])
        self.assertEqual(self.first.shown_states("0:5"), before["states"])
        field.clear()
        field.send_keys("500")

    def test_keyboard_alone_reaches_and_switches_an_output(self):
        driver = self.first.driver
        target = self.first.switch("0:2", 5)
        driver.find_element(By.TAG_NAME, "body").click()
        driver.execute_script("document.activeElement.blur(); window.scrollTo(0, 0);")
        body = driver.switch_to.active_element
        for _ in range(200):
            if driver.switch_to.active_element == target:
                break
            body.send_keys(Keys.TAB)
        else:
            self.fail("Tab never reached board 0:2 output 5")
        driver.switch_to.active_element.send_keys(Keys.SPACE)
        wait_api(self.daemon, "0:2", 4, 1)
        self.second.wait_shown("0:2", 5, True, STREAM_BOUND_S)
        driver.switch_to.active_element.send_keys(Keys.ENTER)
        wait_api(self.daemon, "0:2", 4, 0)
        self.first.wait_shown("0:2", 5, False)

    def test_phone_sized_window(self):
        driver = self.first.driver
        driver.set_window_size(390, 844)
        try:
            self.first.wait(lambda: driver.execute_script(
                "return document.documentElement.clientWidth <= 390"), "window never narrowed")
            overflow = driver.execute_script(
                "return document.documentElement.scrollWidth - "
                "document.documentElement.clientWidth")
            self.assertLessEqual(overflow, 0, "the page scrolls sideways on a phone")
            # Touch targets at least 44 CSS pixels high.
            for control in driver.find_elements(By.CSS_SELECTOR, "button, input"):
                if control.is_displayed():
                    self.assertGreaterEqual(control.size["height"], 44,
                                            control.get_attribute("outerHTML")[:80])
            driver.save_screenshot(str(ARTIFACTS / "panel-phone.png"))
        finally:
            driver.set_window_size(1280, 1000)

    def test_nothing_fetched_from_elsewhere_and_no_cookie(self):
        browser = self.workspace.browser()
        browser.open(self.daemon.origin)
        browser.wait_live()
        sent = browser.requests(self.daemon.origin)
        self.assertTrue(any(url.endswith("/api/v1/events") for url, _ in sent), sent)
        for url, headers in sent:
            self.assertTrue(url.startswith(self.daemon.origin + "/"), url)
            self.assertNotIn("Cookie", headers)
        self.assertEqual(browser.driver.execute_script("return document.cookie"), "")


class TokenPanelTest(unittest.TestCase):
    """A daemon with a token file: the panel asks once per tab and sends it in a header only."""

    TOKEN = "panel-test-token-3f9c2e71"

    @classmethod
    def setUpClass(cls):
        cls.workspace = Workspace()
        cls.daemon = Daemon(cls.workspace.folder, token=cls.TOKEN)

    @classmethod
    def tearDownClass(cls):
        cls.workspace.close(cls.daemon)

    def token_form(self, browser):
        return browser.driver.find_element(By.ID, "token-form")

    def wait_asked(self, browser):
        browser.wait(lambda: self.token_form(browser).is_displayed(), "no token was asked for")
        self.assertEqual(browser.driver.find_elements(By.CSS_SELECTOR, "li.board"), [])

    def enter(self, browser, token):
        field = browser.driver.find_element(By.ID, "token")
        self.assertEqual(field.accessible_name, "Access token for this daemon")
        self.assertEqual(field.get_attribute("type"), "password")
        field.send_keys(token + Keys.ENTER)

    def test_token_asked_once_per_tab_and_sent_in_a_header_only(self):
        browser = self.workspace.browser()
        browser.open(self.daemon.origin)
        self.wait_asked(browser)

        self.enter(browser, "not-the-token")
        message = browser.driver.find_element(By.ID, "token-message")
        browser.wait(lambda: message.text != "", "a wrong token was not reported")
        self.wait_asked(browser)

        self.enter(browser, self.TOKEN)
        browser.wait_live()
        self.assertEqual(len(browser.driver.find_elements(By.CSS_SELECTOR, "li.board")),
                         BOARD_COUNT)
        browser.switch("0:3", 4).click()
        wait_api(self.daemon, "0:3", 3, 1)

        # Kept for the tab: a reload asks nothing.
        browser.driver.refresh()
        browser.wait_live()
        self.assertFalse(self.token_form(browser).is_displayed())
        browser.switch("0:3", 4).click()
        wait_api(self.daemon, "0:3", 3, 0)

        sent = browser.requests(self.daemon.origin)
        api_requests = [(url, headers) for url, headers in sent if "/api/v1/" in url]
        self.assertTrue(any(url.endswith("/api/v1/events") for url, _ in api_requests))
        self.assertTrue(any(url.endswith("/api/v1/boards/0:3/outputs/4")
                            for url, _ in api_requests))
        for url, headers in sent:
            self.assertNotIn(self.TOKEN, url)
            self.assertNotIn("Cookie", headers)
        # Chromium logs the bad token's requests too; those after it carry the real one.
        carried = [headers.get("Authorization") for url, headers in api_requests]
        self.assertIn("Bearer " + self.TOKEN, carried)
        self.assertTrue(all(value is None or value in ("Bearer " + self.TOKEN,
                                                       "Bearer not-the-token")
                            for value in carried), carried)
        self.assertEqual(browser.driver.execute_script("return document.cookie"), "")

        # A new tab of the same browser asks again.
        browser.driver.switch_to.new_window("tab")
        browser.open(self.daemon.origin)
        self.wait_asked(browser)

    def test_forgetting_the_token_asks_again(self):
        browser = self.workspace.browser()
        browser.open(self.daemon.origin)
        self.wait_asked(browser)
        self.enter(browser, self.TOKEN)
        browser.wait_live()
        browser.driver.find_element(By.ID, "forget-token").click()
        self.wait_asked(browser)
        self.assertIsNone(browser.driver.execute_script(
            "return sessionStorage.getItem('mirdaned.token')"))
        browser.driver.refresh()
        self.wait_asked(browser)


class BoardGoesAwayTest(unittest.TestCase):
    """The simulated boards' state file made unusable: every board stops opening, and the panel
    badges it absent with the daemon's last error, until the file is whole again."""

    @classmethod
    def setUpClass(cls):
        cls.workspace = Workspace()
        cls.state = cls.workspace.folder / "sim-state"
        cls.daemon = Daemon(cls.workspace.folder, state_file=cls.state,
                            arguments=["--poll", "100ms", "--rescan", "200ms"])
        cls.browser = cls.workspace.browser()
        cls.browser.open(cls.daemon.origin)
        cls.browser.wait_live()

    @classmethod
    def tearDownClass(cls):
        cls.workspace.close(cls.daemon)

    def badge(self, address):
        return self.browser.card(address).find_element(By.CSS_SELECTOR, ".badge").text

    def test_another_program_switch_seen_by_the_poll(self):
        mirdane = pathlib.Path(MIRDANED).with_name("mirdane")
        environment = dict(os.environ, MIRDANE_SIM_STATE=str(self.state))
        environment.pop("MIRDANE_SIM_BOARDS", None)
        done = subprocess.run([str(mirdane), "--simulate", "set", "1:4", "6", "on"],
                              env=environment, capture_output=True, text=True, timeout=SLOW_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.browser.wait_shown("1:4", 6, True, 0.1 + STREAM_BOUND_S)  # the poll, then the stream

    def test_absent_badge_and_back(self):
        self.daemon.set_output("0:1", 2, True)
        self.browser.wait_shown("0:1", 2, True, STREAM_BOUND_S)
        whole = self.state.read_bytes()
        write_locked(self.state, b"not a state file\n")
        self.browser.wait(lambda: self.badge("0:1") == "absent", "board 0:1 never showed absent")
        board = self.daemon.board_listed("0:1")
        self.assertEqual(board["status"], "absent")
        card = self.browser.card("0:1")
        detail = card.find_element(By.CSS_SELECTOR, ".message")
        # In words, not the library call that failed.
        self.assertEqual(detail.text,
                         "Not found: unplugged, or not readable by the daemon's user.")
        self.assertEqual(card.get_attribute("data-status"), "absent")
        # The states shown are the last known ones, marked so, and nothing can be switched.
        last_known = card.find_element(By.CSS_SELECTOR, ".last-known")
        self.assertTrue(last_known.is_displayed())
        self.assertTrue(last_known.text.startswith("Last known states"), last_known.text)
        self.assertEqual(self.browser.shown_states("0:1"), [0, 1, 0, 0, 0])
        controls = card.find_elements(By.CSS_SELECTOR, ".switch, .pulse, .all-off, .pulse-ms")
        self.assertEqual(len(controls), 5 + 5 + 1 + 1)
        self.assertEqual([c.get_attribute("outerHTML")[:60] for c in controls if c.is_enabled()],
                         [])
        # With every board gone, the daemon's advice is shown.
        advice = self.browser.driver.find_element(By.ID, "advice")
        self.browser.wait(lambda: advice.is_displayed(), "no advice with every board absent")
        self.assertIn("No simulated board answers", advice.text)
        self.browser.driver.save_screenshot(str(ARTIFACTS / "panel-absent.png"))

        write_locked(self.state, whole)
        self.browser.wait(lambda: self.badge("0:1") == "ok", "board 0:1 never came back")
        self.browser.wait(lambda: detail.text == "", "the old error stayed")
        self.assertFalse(last_known.is_displayed())
        self.assertTrue(all(c.is_enabled() for c in controls))
        self.browser.wait(lambda: not advice.is_displayed(), "the advice stayed")
        self.browser.switch("0:1", 1).click()
        wait_api(self.daemon, "0:1", 0, 1)


class RulesPanelTest(unittest.TestCase):
    """A configuration file with names, a longest on-time, a locked output and an interlock: the
    panel shows the names first, the lock, the countdown, and the daemon's refusal on the card."""

    RULES = """
[boards."0:1"]
name = "bench"
[boards."0:1".outputs.1]
name = "heater"
max_on = "2h"
[boards."0:1".outputs.4]
locked = true
[[interlock]]
outputs = ["0:1/2", "0:1/3"]
"""

    @classmethod
    def setUpClass(cls):
        cls.workspace = Workspace()
        config = cls.workspace.folder / "mirdaned.toml"
        config.write_text(cls.RULES)
        state_dir = cls.workspace.folder / "state"
        state_dir.mkdir()
        cls.daemon = Daemon(cls.workspace.folder,
                            arguments=["--config", str(config), "--state-dir", str(state_dir)])
        cls.browser = cls.workspace.browser()
        cls.browser.open(cls.daemon.origin)
        cls.browser.wait_live()

    @classmethod
    def tearDownClass(cls):
        cls.workspace.close(cls.daemon)

    def test_names_first_with_the_address_and_number_small_beside(self):
        cases = [  # (board, title's name, address shown)
            ("0:1", "bench", True),
            ("0:2", "Board 0:2", False),
        ]
        for address, name, shown in cases:
            with self.subTest(board=address):
                title = self.browser.card(address).find_element(By.CSS_SELECTOR, "h2")
                self.assertEqual(title.find_element(By.CSS_SELECTOR, ".board-name").text, name)
                small = title.find_element(By.CSS_SELECTOR, ".address")
                self.assertEqual(small.is_displayed(), shown)
                if shown:
                    self.assertEqual(small.text, address)
                    self.assertEqual(title.text, f"{name} {address}")  # the name first
        cases = [  # (output, name shown, number shown, accessible name)
            (1, "heater", True, "heater (board 0:1 output 1)"),
            (2, "Output 2", False, "Board 0:1 output 2"),
        ]
        for output, name, numbered, accessible in cases:
            with self.subTest(output=output):
                switch = self.browser.switch("0:1", output)
                self.assertEqual(switch.find_element(By.CSS_SELECTOR, ".name").text, name)
                number = switch.find_element(By.CSS_SELECTOR, ".number")
                self.assertEqual(number.is_displayed(), numbered)
                if numbered:
                    self.assertEqual(number.text, str(output))
                self.assertEqual(switch.accessible_name, accessible)

    def test_a_locked_output_is_shown_locked_and_cannot_be_switched(self):
        card = self.browser.card("0:1")
        rows = card.find_elements(By.CSS_SELECTOR, ".output")
        for number, row in enumerate(rows, start=1):
            with self.subTest(output=number):
                locked = number == 4
                switch = row.find_element(By.CSS_SELECTOR, ".switch")
                self.assertEqual(switch.is_enabled(), not locked)
                self.assertEqual(row.find_element(By.CSS_SELECTOR, ".pulse").is_enabled(),
                                 not locked)
                lock = row.find_element(By.CSS_SELECTOR, ".lock")
                self.assertEqual(lock.is_displayed(), locked)
                if locked:
                    self.assertEqual(lock.text, "locked")
                    self.assertIn(lock.get_attribute("id"),
                                  switch.get_attribute("aria-describedby").split())

    def test_a_refusal_shows_on_the_card_and_stays(self):
        self.daemon.set_output("0:1", 2, True)
        self.browser.wait_shown("0:1", 2, True, STREAM_BOUND_S)
        status, refusal = self.daemon.call("PUT", "/api/v1/boards/0:1/outputs/3", {"on": True})
        self.assertEqual((status, refusal["error"]["code"]), (409, "interlocked"), refusal)
        self.browser.switch("0:1", 3).click()
        detail = self.browser.card("0:1").find_element(By.CSS_SELECTOR, ".message")
        self.browser.wait(lambda: detail.text == refusal["error"]["message"],
                          "the daemon's refusal never showed on the card")
        # Another change of the board does not wipe the answer to the person's click.
        self.daemon.set_output("0:1", 5, True)
        self.browser.wait_shown("0:1", 5, True, STREAM_BOUND_S)
        self.assertEqual(detail.text, refusal["error"]["message"])
        self.assertEqual(self.daemon.board("0:1")["states"][2], 0)
        self.browser.driver.save_screenshot(str(ARTIFACTS / "panel-rules.png"))
        # Until a command from the card goes through.
        self.daemon.set_output("0:1", 2, False)
        self.browser.wait_shown("0:1", 2, False, STREAM_BOUND_S)
        self.browser.switch("0:1", 5).click()
        self.browser.wait(lambda: detail.text == "", "the old refusal stayed")
        wait_api(self.daemon, "0:1", 4, 0)

    def test_an_output_on_shows_when_its_longest_on_time_ends(self):
        row = self.browser.switch("0:1", 1).find_element(By.XPATH, "..")
        off_in = row.find_element(By.CSS_SELECTOR, ".off-in")
        self.assertFalse(off_in.is_displayed())
        self.browser.switch("0:1", 1).click()
        wait_api(self.daemon, "0:1", 0, 1)
        off_at = self.daemon.board("0:1")["off_at"][0]
        self.assertIsNotNone(off_at)
        # Two hours from the switch, in whole minutes: the first minute counts down from 1 h 59.
        self.browser.wait(lambda: off_in.is_displayed() and off_in.text in
                          ("off in 1 h 59 min", "off in 2 h"), "no countdown")
        # By the browser's clock, stopped at chosen moments before the end: whole minutes while
        # a minute or more is left, then seconds.
        cases = [  # (milliseconds before off_at, what shows)
            (2 * 3600_000, "off in 2 h"),
            (2 * 3600_000 - 1, "off in 1 h 59 min"),
            (3600_000 + 60_000, "off in 1 h 1 min"),
            (59 * 60_000 + 59_999, "off in 59 min"),
            (60_000, "off in 1 min"),
            (59_999, "off in 59 s"),
            (500, "off in 0 s"),
            (-5000, "off in 0 s"),  # past: the daemon's switch off is on its way
        ]
        for before, text in cases:
            with self.subTest(before=before):
                self.browser.driver.execute_script(
                    "if (!window.realNow) window.realNow = Date.now;"
                    "const at = Date.parse(arguments[0]) - arguments[1];"
                    "Date.now = () => at;", off_at, before)
                self.browser.wait(lambda: off_in.text == text, f"never showed {text!r}")
        self.browser.driver.execute_script("Date.now = window.realNow;")
        self.browser.switch("0:1", 1).click()
        wait_api(self.daemon, "0:1", 0, 0)
        self.browser.wait(lambda: not off_in.is_displayed(), "the countdown stayed")


class NoBoardTest(unittest.TestCase):
    """No board at all: the panel says so, with the daemon's advice."""

    def test_no_board_shows_the_advice(self):
        workspace = Workspace()
        daemon = Daemon(workspace.folder, boards="none")
        try:
            browser = workspace.browser()
            browser.open(daemon.origin)
            browser.wait_live()
            driver = browser.driver
            browser.wait(lambda: driver.find_element(By.ID, "no-boards").is_displayed(),
                         "no boards, but not said")
            advice = driver.find_element(By.ID, "advice")
            browser.wait(lambda: advice.is_displayed(), "no advice shown")
            status, health = daemon.call("GET", "/api/v1/health")
            self.assertEqual(status, 200)
            self.assertEqual(advice.text, health["advice"].strip())
            self.assertIn("MIRDANE_SIM_BOARDS", advice.text)
        finally:
            workspace.close(daemon)


class DaemonRestartTest(unittest.TestCase):
    """The daemon stopped and started again on the same port: the panel says it lost the stream,
    follows the new one by itself, and shows the boards as the new daemon has them."""

    @classmethod
    def setUpClass(cls):
        cls.workspace = Workspace()
        cls.state = cls.workspace.folder / "sim-state"
        cls.daemon = Daemon(cls.workspace.folder, state_file=cls.state)
        cls.browser = cls.workspace.browser()
        cls.browser.open(cls.daemon.origin)
        cls.browser.wait_live()

    @classmethod
    def tearDownClass(cls):
        cls.workspace.close(cls.daemon)

    def test_panel_follows_the_restarted_daemon(self):
        self.daemon.set_output("0:3", 2, True)
        self.browser.wait_shown("0:3", 2, True, STREAM_BOUND_S)
        self.assertEqual(self.daemon.stop(), 0, self.daemon.log_text())
        self.browser.wait(lambda: self.browser.driver.execute_script(
            "return document.body.dataset.stream") != "live", "the lost stream was not noticed")
        # A change made while no daemon ran: the new one finds it in the boards' state file.
        self.state.write_text(self.state.read_text().replace("0:3 00 01", "0:3 01 01"))
        type(self).daemon = Daemon(self.workspace.folder, state_file=self.state,
                                   port=self.daemon.port)
        self.browser.wait_live()
        self.browser.wait_shown("0:3", 1, True)
        self.daemon.set_output("0:3", 2, False)
        self.browser.wait_shown("0:3", 2, False, STREAM_BOUND_S)


def main():
    global MIRDANED, ARTIFACTS
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    MIRDANED = sys.argv[1]
    ARTIFACTS = pathlib.Path(sys.argv[2])
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    unittest.main(argv=[sys.argv[0]] + sys.argv[3:], verbosity=2)


if __name__ == "__main__":
    main()
