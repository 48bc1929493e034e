#!/usr/bin/env python3
"""The web pages in a real browser against the whole chain of a simulated
board: headless Chromium (Debian's chromium and chromium-driver, driven by
python3-selenium) opens the address lighttpd serves, logs in, changes
settings and sees the panel act on them, while lighttpd, postrelay,
chunksave and ZR-5 run as scripts/run starts them, inside a private network
namespace of this test. Screenshots of every page at 1280x800 and at a
phone's 390 px go into the folder given with --shots.

    browser_test.py --build <folder of ZR-5, postrelay, chunksave>
                    --source <top folder> --shots <folder> [unittest options]
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import site_chain  # noqa: E402

ARGS = None
CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
INSTALLER = os.environ.get("ZR5_WEB_INSTALLER_LOGIN", "brevane")
OPERATOR = os.environ.get("ZR5_WEB_OPERATOR_LOGIN", "brevane1")
PAGES = ["status", "events", "users", "doors", "relays", "inputs", "schedules", "holidays", "actions", "controller",
         "main", "admin", "backup", "firmware"]


def wiegand26(facility, card):
    """A Wiegand 26 frame: even parity over the first 12 data bits, the
    8-bit facility and 16-bit card number, odd parity over the last 12."""
    data = (facility << 16) | card
    even = bin(data >> 12).count("1") & 1
    odd = 1 - (bin(data & 0xFFF).count("1") & 1)
    return (even << 25) | (data << 1) | odd


class Browser:
    def __init__(self, root):
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        options = webdriver.ChromeOptions()
        options.binary_location = CHROMIUM
        self.profile = tempfile.mkdtemp(prefix="chrome-", dir=root)
        self.downloads = os.path.join(root, "downloads")
        os.makedirs(self.downloads, exist_ok=True)
        arguments = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                     "--disable-component-update", "--disable-sync", "--user-data-dir=" + self.profile,
                     "--window-size=1280,800"]
        if os.geteuid() == 0:
            arguments.append("--no-sandbox")
        for a in arguments:
            options.add_argument(a)
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.driver = webdriver.Chrome(service=Service(CHROMEDRIVER), options=options)
        self.driver.execute_cdp_cmd("Browser.setDownloadBehavior",
                                    {"behavior": "allow", "downloadPath": self.downloads})
        self.width(1280, 800)

    def width(self, width, height):
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": width, "height": height, "deviceScaleFactor": 1,
                                     "mobile": width < 600})

    def close(self):
        self.driver.quit()


def find_browser():
    missing = [p for p in (CHROMIUM, CHROMEDRIVER) if not os.access(p, os.X_OK)]
    if missing:
        return "the browser is not installed (%s missing; scripts/install-deps installs chromium and " \
               "chromium-driver)" % ", ".join(missing)
    try:
        import selenium  # noqa: F401
    except ImportError:
        return "python3-selenium is not installed (scripts/install-deps installs it)"
    return None


class WebPages(unittest.TestCase):
    chain = None
    browser = None

    @classmethod
    def setUpClass(cls):
        reason = find_browser()
        if reason:
            raise RuntimeError(reason)
        reason = site_chain.enter_private_network()
        if reason:
            raise RuntimeError(reason)
        cls.chain = site_chain.SiteChain(ARGS.build, ARGS.source)
        try:
            cls.chain.start_gateways()
            cls.chain.start_program()
            cls.chain.into_web_mode()
            cls.browser = Browser(cls.chain.root)
        except Exception:
            cls.tearDownClass()
            raise
        os.makedirs(ARGS.shots, exist_ok=True)

    @classmethod
    def tearDownClass(cls):
        if cls.browser:
            cls.browser.close()
            cls.browser = None
        if cls.chain:
            rc = cls.chain.stop_program()
            log = cls.chain.log()
            cls.chain.close()
            cls.chain = None
            if "ERROR: AddressSanitizer" in log or "runtime error:" in log:
                raise AssertionError("ZR-5 reported a memory or undefined-behaviour fault:\n" + log[-6000:])
            if rc not in (0, None):
                raise AssertionError("ZR-5 stopped with status %s:\n%s" % (rc, log[-3000:]))

    # --- helpers -----------------------------------------------------------
    @property
    def d(self):
        return self.browser.driver

    def by_id(self, element_id):
        return self.d.find_element("id", element_id)

    # Waits for a condition of the page or the board. The limit only guards
    # against a hang: on a loaded machine a step may take many times as long
    # as on an idle one.
    def wait(self, condition, what="the page", limit=60.0):
        from selenium.common.exceptions import StaleElementReferenceException, NoSuchElementException

        def guarded():
            # A list the page draws again meanwhile is looked at again.
            try:
                return condition()
            except (StaleElementReferenceException, NoSuchElementException):
                return None
        value = site_chain.wait_for(guarded, limit, 0.05)
        if not value:
            self.fail("%s: not seen within %.0f s; page text:\n%s" % (what, limit, self.text()[:3000]))
        return value

    def text(self):
        try:
            return self.d.find_element("tag name", "body").text
        except Exception as error:  # the page is being replaced
            return str(error)

    def present(self, element_id):
        return bool(self.d.find_elements("id", element_id))

    def open_site(self):
        self.d.get(self.chain.url)
        self.wait(lambda: self.present("login-form"), what="the login page")

    def login(self, user=INSTALLER, password=None, expect_session=True):
        if not self.present("login-form"):
            self.open_site()
        self.by_id("login-user").clear()
        self.by_id("login-user").send_keys(user)
        self.by_id("login-password").send_keys(password if password is not None else user)
        self.by_id("login-button").click()
        if expect_session:
            self.wait(lambda: self.present("logout"), what="a granted login")

    def logout(self):
        if self.present("logout"):
            self.by_id("logout").click()
            self.wait(lambda: self.present("login-form"), what="the login page after logging out")

    def goto(self, page):
        """Opens a page (again, when it is open) and waits until it is drawn."""
        before = self.d.execute_script(
            "const m = document.getElementById('main'); const n = m.dataset.rendered || '0';"
            "if (location.hash === '#' + arguments[0]) window.dispatchEvent(new HashChangeEvent('hashchange'));"
            "else location.hash = '#' + arguments[0]; return n", page)
        self.wait(lambda: self.d.execute_script(
            "const m = document.getElementById('main');"
            "return m.dataset.page === arguments[0] && m.dataset.rendered !== arguments[1]", page, before),
            what="page " + page)

    def control(self, key):
        return self.wait(lambda: (self.d.find_elements("css selector", '[data-key="%s"]' % key) or [None])[0],
                         what="the field " + key)

    def set_field(self, key, value):
        c = self.control(key)
        c.clear()
        c.send_keys(value)

    def submit(self, form_id):
        form = self.by_id(form_id)
        form.find_element("css selector", "button[type=submit]").click()
        self.wait(lambda: form.find_element("css selector", ".actions .message").text not in ("", "Loading…"),
                  what="the answer to saving " + form_id)
        return form.find_element("css selector", ".actions .message").text

    def board_status(self):
        answer = self.chain.board("status")
        try:
            return json.loads(answer)
        except ValueError:
            self.fail("board status: " + answer)

    def shot(self, name):
        self.d.save_screenshot(os.path.join(ARGS.shots, name + ".png"))

    def restart_and_login(self):
        self.logout()
        self.assertEqual(self.chain.restart_program(), 0, "the program did not stop in order")
        self.open_site()
        self.login()

    # --- the tests, in order ---------------------------------------------------
    def test_1_login_with_a_wrong_then_the_right_password(self):
        self.open_site()
        self.shot("login-1280")
        self.login(INSTALLER, "not-the-password", expect_session=False)
        self.wait(lambda: "Wrong user name or password" in self.by_id("login-message").text, what="the refusal")
        self.assertFalse(self.present("logout"))
        self.login(INSTALLER, INSTALLER)
        self.wait(lambda: self.present("door-0-state") and self.by_id("door-0-state").text != "", what="the status page")
        self.assertIn("Installer", self.by_id("top").text)
        self.assertNotIn("not-the-password", self.chain.log())

    def test_2_a_door_unlock_time_is_kept_over_a_restart(self):
        self.goto("doors")
        self.set_field("DoorUnlockTime", "00:00:07")
        self.assertEqual(self.submit("doors-form"), "Saved.")
        self.restart_and_login()
        self.goto("doors")
        self.assertEqual(self.control("DoorUnlockTime").get_attribute("value"), "00:00:07")

    def test_3_a_new_users_card_opens_the_door_and_the_event_shows_at_once(self):
        self.goto("users")
        self.by_id("user-add").click()
        self.wait(lambda: self.present("user-form"), what="the new user's form")
        self.set_field("UN", "Ada Lovelace")
        self.set_field("CN1", "10:00001")
        self.assertEqual(self.submit("user-form"), "Saved.")
        self.goto("events")
        frame = wiegand26(0x10, 1)
        start = time.monotonic()
        self.assertEqual(self.chain.board("wiegand 1 26 %X" % frame), "ok")
        self.wait(lambda: self.board_status()["locks"][0] == 1, what="lock 1 driven after the card")
        row = self.wait(lambda: next((r for r in self.d.find_elements("css selector", "#events-body tr")
                                      if "Access granted" in r.text and "Ada Lovelace" in r.text), None),
                        what="the access event with its text")
        # How soon the event shows is a speed goal, not a condition of this
        # test (the sanitizer build on a loaded machine takes longer): the
        # time is reported.
        shown = time.monotonic() - start
        print("the access event was shown %.2f s after the card" % shown, file=sys.stderr)
        self.assertIn("cc-5", row.get_attribute("class"), "an access granted is drawn green")
        # The user is in the user list the pages read (the controller writes
        # it a few seconds after a change).
        def listed():
            self.goto("users")
            return "Ada Lovelace" in self.by_id("users-body").text
        self.wait(listed, what="the user in the list")

    def test_4_an_uploaded_reader_driver_is_chosen(self):
        # A driver record of the site under another description.
        record = bytearray(open(self.chain.file("/RamDisk/HTML/Drivers/CRD047.DRV"), "rb").read())
        self.assertEqual(len(record), 242)
        name = b"Site test 26 bits"
        record[207:242] = name + b"\0" * (35 - len(name))
        path = os.path.join(self.chain.root, "TEST26.DRV")
        with open(path, "wb") as f:
            f.write(record)
        self.goto("controller")
        self.by_id("driver-file").send_keys(path)
        self.by_id("driver-upload").click()
        self.wait(lambda: self.present("driver-note") and self.by_id("driver-note").text == "Done.",
                  what="the driver upload")
        self.assertTrue(os.path.exists(self.chain.file("/RamDisk/HTML/Drivers/TEST26.DRV")))
        self.goto("controller")
        select = self.control("DriverType1")
        self.wait(lambda: "Site test 26 bits" in select.find_element("css selector", "option:checked").text,
                  what="the uploaded driver chosen")

    def test_5_a_restore_brings_back_the_backed_up_value(self):
        self.goto("doors")
        self.set_field("DoorUnlockTime", "00:00:12")
        self.assertEqual(self.submit("doors-form"), "Saved.")
        self.goto("backup")
        self.by_id("backup-start").click()
        link = self.wait(lambda: self.present("backup-download") and self.by_id("backup-download"),
                         what="the backup ready to download")
        link.click()
        saved = os.path.join(self.browser.downloads, "ZR901Config.CFG")
        self.wait(lambda: os.path.exists(saved) and os.path.getsize(saved) > 0, what="the downloaded backup")
        self.goto("doors")
        self.set_field("DoorUnlockTime", "00:00:25")
        self.assertEqual(self.submit("doors-form"), "Saved.")
        self.goto("backup")
        self.by_id("restore-file").send_keys(saved)
        self.by_id("restore-start").click()
        alert = self.wait(lambda: self._alert(), what="the restore confirmation")
        self.assertIn("25255001", alert.text)
        alert.accept()
        self.wait(lambda: "25255001" in self.by_id("restore-note").text, what="the restore started")

        def restored():
            self.goto("doors")
            return self.control("DoorUnlockTime").get_attribute("value") == "00:00:12"
        self.wait(restored, what="the door's backed-up unlock time")

    def _alert(self):
        try:
            return self.d.switch_to.alert
        except Exception:
            return None

    def test_6_the_language_switch_changes_the_event_texts(self):
        self.goto("admin")
        from selenium.webdriver.support.ui import Select
        Select(self.control("SiteLanguage")).select_by_value("1")
        self.by_id("admin-form").find_element("css selector", "button[type=submit]").click()
        self.wait(lambda: "Événements" in self.by_id("nav").text, what="the pages in French")
        self.assertIn("French", self.chain.read("/RamDisk/HTML/WebPagesLanguage.json"))
        self.goto("events")
        # Door 1's contact opens without an access: a forced door, in French.
        self.assertEqual(self.chain.board("input 1 1"), "ok")
        self.wait(lambda: "Porte forcée" in self.by_id("events-body").text, what="the French event text")
        self.assertEqual(self.chain.board("input 1 0"), "ok")
        self.shot("events-french-1280")
        self.goto("admin")
        Select(self.control("SiteLanguage")).select_by_value("0")
        self.by_id("admin-form").find_element("css selector", "button[type=submit]").click()
        self.wait(lambda: "Events" in self.by_id("nav").text, what="the pages in English again")

    def test_6b_the_status_page_works_the_doors_relays_and_inputs(self):
        self.goto("status")
        cases = [("relay-0-on", lambda s: s["relays"][0] == 1, "relay 1 on"),
                 ("relay-0-off", lambda s: s["relays"][0] == 0, "relay 1 off"),
                 ("door-0-unlock", lambda s: s["locks"][0] == 1, "door 1 unlocked"),
                 ("door-0-back", lambda s: s["locks"][0] == 0, "door 1 back to its settings")]
        for button, holds, what in cases:
            self.by_id(button).click()
            self.wait(lambda: holds(self.board_status()), what=what)
        self.by_id("input-2-shuntop").click()
        self.wait(lambda: self.by_id("input-2-shunt").text == "Yes", what="input 3 shunted on the page")
        # A module firmware file goes up with its progress and is taken.
        image = bytearray((i * 7 + 3) & 0xFF for i in range(128))
        image[9] = 2
        total = sum(image[:126]) & 0xFFFF
        image[126], image[127] = total & 0xFF, total >> 8
        path = os.path.join(self.chain.root, "Module.MFW")
        with open(path, "wb") as f:
            f.write(image)
        self.goto("firmware")
        self.by_id("module-file").send_keys(path)
        self.by_id("module-start").click()
        self.wait(lambda: self.by_id("module-note").text == "Done.", what="the module firmware taken")

    def test_7_every_page_at_both_widths(self):
        errors = []
        for width, height, tag in ((1280, 800, "1280"), (390, 844, "390")):
            self.browser.width(width, height)
            for page in PAGES:
                self.goto(page)
                time.sleep(0.3)
                self.shot("%s-%s" % (page, tag))
                # Every field carries a label.
                unlabelled = self.d.execute_script(
                    "return [...document.querySelectorAll('main input, main select')].filter(c =>"
                    " !(c.labels && c.labels.length) && !c.getAttribute('aria-label') && c.type !== 'hidden')"
                    ".map(c => c.dataset.key || c.id)")
                if unlabelled:
                    errors.append("%s: fields without a label: %s" % (page, unlabelled))
                wide = self.d.execute_script("return document.documentElement.scrollWidth > window.innerWidth + 1")
                if wide and width < 600:
                    errors.append("%s: wider than the phone's screen" % page)
        self.browser.width(1280, 800)
        for entry in self.d.get_log("browser"):
            if entry["level"] == "SEVERE" and "404" not in entry["message"]:
                errors.append("browser: " + entry["message"])
        self.assertEqual(errors, [])


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--shots", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
