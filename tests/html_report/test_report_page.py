"""The report page in a real browser: headless Chromium driven by Selenium opens it, and
every panel must have data, the console stay free of errors, and zooming one time panel
zoom the others."""

from __future__ import annotations

import os
import shutil

import pytest

from mbo_replay.driver import replay
from mbo_replay.loaders.synthetic import synthetic_day
from mbo_replay.outputs.html_report import save_html_report, save_sweep_html
from mbo_replay.outputs.html_report.page import TIME_PANELS
from mbo_replay.strategies import QuoteAroundMid

pytest.importorskip("bokeh", reason="the report page needs bokeh (the html extra)")
CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    day = synthetic_day(seed=3, n_events=60_000, duration_s=3_600)
    path = tmp_path_factory.mktemp("page") / "report.html"
    save_html_report(replay(day, QuoteAroundMid(), entry_latency=50_000), path)
    return path


@pytest.fixture(scope="module")
def browser():
    if CHROMIUM is None or CHROMEDRIVER is None:
        pytest.skip("headless Chromium is not installed (Debian: chromium, chromium-driver)")
    webdriver = pytest.importorskip("selenium.webdriver", reason="needs selenium")
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--window-size=1400,1400"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # The browser is no part of the code under test: it runs without the sanitizer runtime
    # that the sanitized test run preloads into every process it starts.
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}
    driver = webdriver.Chrome(service=Service(CHROMEDRIVER, env=env), options=options)
    yield driver
    driver.quit()


def _open(browser, path):
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get(path.as_uri())
    WebDriverWait(browser, 30).until(
        lambda d: d.execute_script(
            "return window.Bokeh !== undefined && Bokeh.documents.length > 0 && "
            "Bokeh.index.roots.length > 0"
        )
    )
    browser.execute_script("return 1")  # let the first render finish


def _ranges(browser):
    return browser.execute_script(
        "const doc = Bokeh.documents[0];"
        "return arguments[0].map(n => { const f = doc.get_model_by_name(n);"
        " return [f.x_range.start, f.x_range.end, f.y_range.start, f.y_range.end]; });",
        list(TIME_PANELS),
    )


def test_page_renders_every_panel_with_data_and_no_console_errors(browser, page):
    assert page.stat().st_size < 4_000_000
    _open(browser, page)
    counts = browser.execute_script(
        "const doc = Bokeh.documents[0];"
        "return arguments[0].map(n => doc.get_model_by_name(n).renderers"
        " .map(r => r.data_source.get_length()));",
        [*TIME_PANELS, "markouts"],
    )
    for name, lengths in zip([*TIME_PANELS, "markouts"], counts, strict=True):
        assert lengths and all(n > 0 for n in lengths), (name, lengths)
    rows = browser.execute_script(
        "const doc = Bokeh.documents[0];"
        "return ['summary', 'markout_table'].map(n => doc.get_model_by_name(n).source.get_length());"
    )
    assert rows[0] >= 10 and rows[1] == 4
    drawn = browser.execute_script(
        "return Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name('price'))"
        ".el.getBoundingClientRect().height"
    )
    assert drawn > 100
    errors = [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == []


@pytest.mark.parametrize("panel", ["price", "pnl"])
def test_zooming_one_panel_zooms_the_linked_ones(browser, page, panel):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

    _open(browser, page)
    before = _ranges(browser)
    box = browser.execute_script(
        "const r = Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name(arguments[0]))"
        ".el.getBoundingClientRect(); return [r.x, r.y, r.width, r.height];",
        panel,
    )
    x, y = int(box[0] + box[2] * 0.5), int(box[1] + box[3] * 0.5)
    browser.execute_script(f"window.scrollTo(0, {max(0, y - 300)})")
    y -= browser.execute_script("return window.scrollY")
    for _ in range(5):
        ActionChains(browser).scroll_from_origin(
            ScrollOrigin.from_viewport(x, y), 0, -300
        ).perform()
    after = _ranges(browser)
    span = [end - start for start, end, _, _ in after]
    assert span[0] < 0.8 * (before[0][1] - before[0][0]), "the time axis did not zoom"
    assert all(r[:2] == after[0][:2] for r in after), "a time panel did not follow"
    price_before, price_after = before[0][3] - before[0][2], after[0][3] - after[0][2]
    assert price_after < price_before  # the price axis refits to the window shown
    errors = [e for e in browser.get_log("browser") if e["level"] in ("SEVERE", "ERROR")]
    assert errors == []


def test_sweep_heat_map_page(browser, tmp_path):
    pd = pytest.importorskip("pandas", reason="the sweep table needs pandas")
    table = pd.DataFrame(
        {
            "size": [1, 1, 2, 2],
            "offset": [0.5, 1.5, 0.5, 1.5],
            "source": ["d"] * 4,
            "net_pnl": [1.0, -2.0, 3.0, 0.5],
        }
    )
    path = tmp_path / "sweep.html"
    save_sweep_html(table, path, x="size", y="offset")
    _open(browser, path)
    cells = browser.execute_script(
        "return Bokeh.documents[0].get_model_by_name('heatmap_d').renderers[0]"
        ".data_source.get_length()"
    )
    assert cells == 4
    with pytest.raises(ValueError, match="no column 'width'"):
        save_sweep_html(table, path, x="width", y="offset")
