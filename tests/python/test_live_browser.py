"""The live page in a real headless Chromium (the system's, driven by Playwright;
no browser is downloaded): frames arrive, the span control moves the axis, and
the page comes back by itself when the analyser restarts."""

from __future__ import annotations

import shutil

import pytest

from live_peers import LiveRig

CHROMIUM = shutil.which("chromium")
playwright_sync = pytest.importorskip("playwright.sync_api")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH")
WAIT_MS = 20_000


@pytest.fixture
def page():
    with playwright_sync.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                                    args=["--no-sandbox", "--disable-gpu"], timeout=WAIT_MS)
        try:
            pg = browser.new_page()
            pg.set_default_timeout(WAIT_MS)
            errors: list[str] = []
            pg.on("pageerror", lambda e: errors.append(str(e)))
            yield pg
            assert errors == []
        finally:
            browser.close()


def test_page_shows_frames_and_the_axis_follows_the_span(page):
    with LiveRig() as rig:
        page.goto(rig.url)
        page.wait_for_function("window.quenraView.frames >= 5")
        start, stop = page.evaluate("[quenraView.axisStart, quenraView.axisStop]")
        assert start < rig.src_center < stop and stop - start > 1e6
        assert "MHz" in page.inner_text("#axis-stop")
        assert page.locator("#peaks tbody tr").count() >= 1
        assert "100.3" in page.inner_text("#peaks tbody tr:first-child")   # the tone, in MHz

        page.fill("#ctl-span", "200k")
        page.click("#apply")
        page.wait_for_function("quenraView.frame && quenraView.frame.span_hz === 200000")
        start, stop = page.evaluate("[quenraView.axisStart, quenraView.axisStop]")
        assert 150e3 <= stop - start <= 200e3 and start < rig.src_center < stop

        page.fill("#ctl-span", "-3")                      # refused with its reason, shown
        page.click("#apply")
        page.wait_for_function("quenraView.lastError.includes('span must be above 0')")
        assert "span must be above 0" in page.inner_text("#message")
        frames = page.evaluate("quenraView.frames")
        page.wait_for_function(f"quenraView.frames > {frames} && quenraView.frame.span_hz === 200000")


def test_page_reconnects_when_the_analyser_restarts(page):
    rig = LiveRig()
    port = int(rig.url.rsplit(":", 1)[1].strip("/"))
    try:
        page.goto(rig.url)
        page.wait_for_function("window.quenraView.frames >= 3")
    finally:
        rig.stop()
    page.wait_for_function("!quenraView.connected")
    assert page.inner_text("#status") == "reconnecting"
    with LiveRig(port=port) as again:
        before = page.evaluate("quenraView.frames")
        page.wait_for_function(f"quenraView.connected && quenraView.frames > {before + 3}")
        assert page.inner_text("#status") == "live"
        assert again.server.port == port
