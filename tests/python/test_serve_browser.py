"""The page in a real browser: Debian's Chromium, headless, driven by
Selenium through Debian's chromedriver (nothing is downloaded). A researcher
asks a question with a date range and a bias, opens the answer and reads it
with its chart and the days like it; a journal that tries to inject script
stays inert. The screenshot goes to $ZOVUR_SCREENSHOT when that is set (the
README's picture), else beside the test's files."""
import contextlib
import os
import pathlib
import shutil
import socket
import threading
import time
import urllib.parse

import pytest

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
pytestmark = pytest.mark.skipif(
    not (CHROMIUM and CHROMEDRIVER),
    reason="no browser: the page's browser test needs Debian's chromium and chromium-driver "
           "(apt install chromium chromium-driver; scripts/setup.sh installs them)")
pytest.importorskip("fastapi")
uvicorn = pytest.importorskip("uvicorn")
webdriver = pytest.importorskip("selenium.webdriver")
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import Select, WebDriverWait  # noqa: E402

from zovur.serve import create_app  # noqa: E402

WAIT = 20


@contextlib.contextmanager
def served(db, **app_args):
    """The app on a free loopback port, in a thread of this process."""
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen()
    server = uvicorn.Server(uvicorn.Config(create_app(db, **app_args), log_level="warning", lifespan="on"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + WAIT
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "the server did not start"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{sock.getsockname()[1]}/"
    finally:
        server.should_exit = True
        thread.join(WAIT)
        sock.close()


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    # CI runs as root, where Chromium's sandbox cannot start.
    for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                "--window-size=1366,768", "--lang=en-US"):
        options.add_argument(arg)
    # An explicit driver path: Selenium Manager is not asked for (or to download) anything.
    driver = webdriver.Chrome(service=Service(executable_path=CHROMEDRIVER), options=options)
    try:
        yield driver
    finally:
        driver.quit()


def ready(driver, url):
    driver.get(url)
    WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready"))


def texts(driver, selector):
    return [e.text for e in driver.find_elements(By.CSS_SELECTOR, selector)]


def test_search_filter_open_and_read_a_day(browser, sample_db, tmp_path):
    with served(sample_db) as url:
        ready(browser, url)
        assert "79 documents" in browser.find_element(By.ID, "stats").text
        assert len(browser.find_elements(By.CSS_SELECTOR, "#timeline .bias-mark")) == 60

        question = browser.find_element(By.ID, "q")
        question.send_keys("safe-haven bid after Middle East headlines")
        browser.find_element(By.ID, "date_from").send_keys("06012024")
        browser.find_element(By.ID, "date_to").send_keys("06302024")
        Select(browser.find_element(By.ID, "bias")).select_by_visible_text("bullish")
        question.send_keys(Keys.ENTER)
        WebDriverWait(browser, WAIT).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#results .hit"))

        assert "?q=safe-haven" in browser.current_url and "bias=bullish" in browser.current_url
        dates = texts(browser, "#results .hit .date")
        assert dates and all("2024-06-01" <= d <= "2024-06-30" for d in dates), dates
        assert set(texts(browser, "#results .hit .bias")) == {"bullish"}
        assert texts(browser, "#results .hit .title")[0] == "Daily Journal: Monday 3 June 2024"
        assert browser.find_elements(By.CSS_SELECTOR, "#results .hit mark")
        assert len(browser.find_elements(By.CSS_SELECTOR, "#timeline .hit-mark")) == len(dates)

        # Opened from the keyboard: the first answer's link, then Enter.
        browser.find_element(By.CSS_SELECTOR, "#results .hit .title").send_keys(Keys.ENTER)
        WebDriverWait(browser, WAIT).until(
            lambda d: d.find_elements(By.CSS_SELECTOR, "#record h2") and d.find_elements(By.CSS_SELECTOR, ".like li"))
        record = browser.find_element(By.ID, "record")
        assert record.find_element(By.TAG_NAME, "h2").text == "Daily Journal: Monday 3 June 2024"
        assert "$2,547.81" in record.find_element(By.CSS_SELECTOR, ".figures").text
        assert "Bought the breakout above 2,550" in record.text
        chart = record.find_element(By.CSS_SELECTOR, ".markdown img")
        assert chart.get_attribute("src").startswith(url + "api/records/")
        WebDriverWait(browser, WAIT).until(lambda d: d.execute_script(
            "return arguments[0].complete && arguments[0].naturalWidth > 0", chart))
        assert len(record.find_elements(By.CSS_SELECTOR, ".like li")) == 5
        assert browser.switch_to.active_element == record

        shot = pathlib.Path(os.environ.get("ZOVUR_SCREENSHOT") or tmp_path / "page.png")
        assert browser.save_screenshot(str(shot)) and shot.stat().st_size > 10_000
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert not errors, errors


def test_a_hostile_journal_stays_inert_in_the_page(browser, hostile):
    _, db, ids = hostile
    with served(db, encoder=None) as url:
        ready(browser, f"{url}#record-{ids['2024-06-07_Journal.md']}")
        WebDriverWait(browser, WAIT).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#record h2"))
        record = browser.find_element(By.ID, "record")
        assert "<script>window.pwned" in record.text  # shown as text
        assert browser.execute_script("return window.pwned === undefined")
        assert not record.find_elements(By.CSS_SELECTOR, "script, [onerror]")
        assert [a.get_attribute("href") for a in record.find_elements(By.CSS_SELECTOR, ".markdown a[href]")] == [
            "https://example.org/notes", f"{url}#record-{ids['GC_4H_2024-06-03.png']}"]


ADDRESSES = [
    # what follows the page's address, and what its status line then says ("" for answers)
    ("?q=~2,400%20support%20held", ""),
    ("?q=/ES%20futures&bias=bearish", ""),
    ("?q=gold&q=silver", "q is given more than once"),  # refused by the server, before the page
    ("?q=gold&date_from=2024-02-30", "Error: date_from in the address is not a date (YYYY-MM-DD): 2024-02-30"),
    ("?q=gold&date_to=9999-99-99", "Error: date_to in the address is not a date (YYYY-MM-DD): 9999-99-99"),
]


@pytest.mark.parametrize("address, refused", ADDRESSES)
def test_the_address_is_taken_as_typed_or_refused_aloud(browser, sample_db, address, refused):
    with served(sample_db) as url:
        browser.get(url + address)
        WebDriverWait(browser, WAIT).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-ready")
                                           or not d.find_elements(By.ID, "status"))
        page = browser.find_element(By.TAG_NAME, "body").text
        if refused:
            assert refused in page and not browser.find_elements(By.CSS_SELECTOR, "#results .hit"), page
        else:
            question = urllib.parse.parse_qs(address[1:])["q"][0]
            assert browser.find_element(By.ID, "q").get_attribute("value") == question
            status = browser.find_element(By.ID, "status").text
            assert "document" in status and not status.startswith("Error"), status
