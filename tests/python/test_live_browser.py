"""The live page in a real headless Chromium (the system's, driven by Playwright;
no browser is downloaded): frames arrive, the span control moves the axis, the
page comes back by itself when the analyser restarts, and a page of another
site or a rebound host name cannot drive the view."""

from __future__ import annotations

import io
import shutil

import pytest

from live_peers import LiveRig

CHROMIUM = shutil.which("chromium")
playwright_sync = pytest.importorskip("playwright.sync_api")
pytestmark = pytest.mark.skipif(CHROMIUM is None, reason="no chromium on PATH")
WAIT_MS = 20_000
REBOUND = "rebound.example"
FOREIGN = "http://foreign.example/"


@pytest.fixture
def page():
    with playwright_sync.sync_playwright() as p:
        browser = p.chromium.launch(executable_path=CHROMIUM, headless=True,
                                    args=["--no-sandbox", "--disable-gpu",
                                          # a DNS rebinding: an attacker's name that resolves here
                                          f"--host-resolver-rules=MAP {REBOUND} 127.0.0.1"],
                                    timeout=WAIT_MS)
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


def test_another_site_and_a_rebound_name_cannot_drive_the_view_while_the_real_page_works(page):
    with LiveRig(log=io.StringIO()) as rig:
        port = rig.server.port
        # A page of another site (served by Playwright itself) opens the view's socket
        # and tries to change the span for every viewer.
        page.route(FOREIGN, lambda route: route.fulfill(
            status=200, content_type="text/html", body="<!doctype html><title>elsewhere</title>"))
        page.goto(FOREIGN)
        outcome = page.evaluate("""(url) => new Promise((done) => {
            const ws = new WebSocket(url);
            let got = 0;
            ws.onopen = () => ws.send(JSON.stringify({type: "set", controls: {span: "1k"}}));
            ws.onmessage = () => { got += 1; };
            ws.onclose = () => done({opened: ws.readyState, got});
            setTimeout(() => done({timeout: true, got}), 10000);
        })""", rig.ws_url)
        assert outcome.get("got") == 0 and not outcome.get("timeout"), outcome
        # The same server under a name that only resolves here: refused.
        answer = page.goto(f"http://{REBOUND}:{port}/")
        assert answer is not None and answer.status == 403
        # The real page still gets its frames, at the span the run set.
        page.goto(rig.url)
        page.wait_for_function("window.quenraView.frames >= 3")
        assert page.evaluate("quenraView.frame.span_hz") == rig.fs
        assert "refused" in rig.server.guard.refusals.stream.getvalue()
