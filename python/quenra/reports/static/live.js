// quenra live viewer: spectrum, waterfall and peaks from the frames pushed on /ws.
// Plain JavaScript and canvas; the frame schema is described in the README.
"use strict";

const view = {          // read by tests and by the console
  connected: false, frames: 0, lastSeq: 0, state: null, frame: null,
  axisStart: null, axisStop: null, lastError: "",
};
window.quenraView = view;

const $ = (id) => document.getElementById(id);
const spectrum = $("spectrum"), waterfall = $("waterfall");
const sctx = spectrum.getContext("2d"), wctx = waterfall.getContext("2d");
let ws = null, retryMs = 250, fpsCount = 0, fpsShown = 0, fpsSince = performance.now();

function formatHz(hz, digits) {
  const a = Math.abs(hz);
  if (a >= 1e6) return (hz / 1e6).toFixed(digits ?? 6) + " MHz";
  if (a >= 1e3) return (hz / 1e3).toFixed(digits ?? 3) + " kHz";
  return hz.toFixed(digits ?? 1) + " Hz";
}

// A perceptual dark-to-bright colour map (256 entries, RGB).
const palette = (() => {
  const stops = [[0, 0, 4], [40, 11, 84], [101, 21, 110], [159, 42, 99], [212, 72, 66],
                 [245, 125, 21], [250, 193, 39], [252, 255, 164]];
  const out = new Uint8ClampedArray(256 * 3);
  for (let i = 0; i < 256; i++) {
    const x = (i / 255) * (stops.length - 1), k = Math.min(Math.floor(x), stops.length - 2), f = x - k;
    for (let c = 0; c < 3; c++) out[3 * i + c] = stops[k][c] + f * (stops[k + 1][c] - stops[k][c]);
  }
  return out;
})();

function levelRange() {
  const ref = parseFloat($("ref-level").value), range = parseFloat($("range").value);
  const top = isFinite(ref) ? ref : 0, span = isFinite(range) && range > 0 ? range : 100;
  return [top - span, top];
}

function drawSpectrum(f) {
  const w = spectrum.width, h = spectrum.height, [lo, hi] = levelRange();
  sctx.fillStyle = "#000"; sctx.fillRect(0, 0, w, h);
  sctx.strokeStyle = "#333"; sctx.fillStyle = "#888"; sctx.font = "11px sans-serif";
  for (let i = 0; i <= 10; i++) {
    const y = (i / 10) * h;
    sctx.beginPath(); sctx.moveTo(0, y); sctx.lineTo(w, y); sctx.stroke();
    sctx.fillText((hi - (i / 10) * (hi - lo)).toFixed(0) + " " + f.unit, 4, Math.max(y - 2, 10));
    const x = (i / 10) * w;
    sctx.beginPath(); sctx.moveTo(x, 0); sctx.lineTo(x, h); sctx.stroke();
  }
  const n = f.levels.length;
  sctx.strokeStyle = "#ffd34d"; sctx.beginPath();
  for (let i = 0; i < n; i++) {
    const x = n > 1 ? (i / (n - 1)) * w : w / 2;
    const y = h * (hi - f.levels[i]) / (hi - lo);
    if (i === 0) sctx.moveTo(x, y); else sctx.lineTo(x, y);
  }
  sctx.stroke();
  sctx.fillStyle = "#f66";
  for (const p of f.peaks) {
    const x = n > 1 ? ((p.freq_hz - f.freq_start_hz) / (f.freq_step_hz * (n - 1))) * w : w / 2;
    sctx.fillRect(x - 2, h * (hi - p.level) / (hi - lo) - 2, 4, 4);
  }
}

function drawWaterfall(f) {
  const w = waterfall.width, h = waterfall.height, [lo, hi] = levelRange();
  wctx.drawImage(waterfall, 0, 0, w, h - 1, 0, 1, w, h - 1);   // scroll down one row
  const row = wctx.createImageData(w, 1), n = f.levels.length;
  for (let x = 0; x < w; x++) {
    const v = f.levels[Math.min(n - 1, Math.floor((x / w) * n))];
    const k = Math.max(0, Math.min(255, Math.round(255 * (v - lo) / (hi - lo))));
    row.data.set(f.gap_s > 0 ? [40, 90, 200] : palette.subarray(3 * k, 3 * k + 3), 4 * x);
    row.data[4 * x + 3] = 255;
  }
  wctx.putImageData(row, 0, 0);
}

function showPeaks(f) {
  const body = $("peaks").tBodies[0];
  body.replaceChildren(...f.peaks.map((p, i) => {
    const tr = document.createElement("tr");
    for (const t of [String(i + 1), formatHz(p.freq_hz), p.level.toFixed(1) + " " + f.unit]) {
      const td = document.createElement("td"); td.textContent = t; tr.append(td);
    }
    return tr;
  }));
}

function onFrame(f) {
  view.frames++; view.lastSeq = f.seq; view.frame = f; fpsCount++;
  const stop = f.freq_start_hz + f.freq_step_hz * (f.points - 1);
  view.axisStart = f.freq_start_hz; view.axisStop = stop;
  $("axis-start").textContent = formatHz(f.freq_start_hz);
  $("axis-centre").textContent = formatHz((f.freq_start_hz + stop) / 2);
  $("axis-stop").textContent = formatHz(stop);
  drawSpectrum(f); drawWaterfall(f); showPeaks(f);
  const now = performance.now();
  if (now - fpsSince >= 1000) { fpsShown = fpsCount * 1000 / (now - fpsSince); fpsCount = 0; fpsSince = now; }
  $("readout").textContent = `t ${f.time_s.toFixed(3)} s, RBW ${formatHz(f.rbw_hz, 1)}, ` +
    `floor ${f.noise_floor.toFixed(1)} ${f.unit}` + (f.gap_s > 0 ? `, outage ${f.gap_s.toFixed(2)} s` : "") +
    (f.dropped_blocks ? `, ${f.dropped_blocks} block(s) dropped` : "");
  $("stats").textContent = `${fpsShown.toFixed(0)} frames/s, seq ${f.seq}`;
}

function fillSelect(sel, choices, value, enabled) {
  sel.replaceChildren(...choices.map((c) => { const o = document.createElement("option"); o.value = o.textContent = c; return o; }));
  sel.value = value; sel.disabled = !enabled;
  sel.title = enabled ? "" : "not available with this analyser engine";
}

function onState(s) {
  view.state = s;
  const c = s.controls;
  $("source").textContent = `${s.source} (${s.engine}, ${formatHz(s.fs_hz, 3).replace("Hz", "S/s")})`;
  if (document.activeElement !== $("ctl-centre")) $("ctl-centre").value = String(c.centre);
  if (document.activeElement !== $("ctl-span")) $("ctl-span").value = String(c.span);
  if (document.activeElement !== $("ctl-rbw")) $("ctl-rbw").value = c.rbw === null ? "auto" : String(c.rbw);
  $("ctl-averages").value = String(c.averages);
  for (const k of ["window", "detector", "trace"]) {
    fillSelect($("ctl-" + k), s.choices[k], c[k], !s.unavailable.includes(k));
  }
}

function say(text) { view.lastError = text; $("message").textContent = text; }

function connect() {
  const token = new URLSearchParams(location.search).get("token");   // needed beyond loopback
  const url = (location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/ws" +
    (token ? "?token=" + encodeURIComponent(token) : "");
  const status = $("status");
  ws = new WebSocket(url);
  ws.onopen = () => { view.connected = true; retryMs = 250; status.dataset.state = "live"; status.textContent = "live"; };
  ws.onmessage = (ev) => {
    let m;
    try { m = JSON.parse(ev.data); } catch (e) { return; }
    if (m.type === "frame") onFrame(m);
    else if (m.type === "state") { onState(m); say(""); }
    else if (m.type === "error") say(m.message);
  };
  ws.onclose = () => {   // the analyser restarted or went away: keep trying
    view.connected = false; status.dataset.state = "reconnecting"; status.textContent = "reconnecting";
    setTimeout(connect, retryMs); retryMs = Math.min(retryMs * 2, 2000);
  };
}

$("controls").addEventListener("submit", (ev) => {
  ev.preventDefault();
  if (!ws || ws.readyState !== WebSocket.OPEN || !view.state) return;
  const c = view.state.controls, changes = {};
  const text = (id) => $(id).value.trim();
  const num = (t) => (/^[-+]?[\d.]+(e[-+]?\d+)?$/i.test(t) ? Number(t) : t);
  if (text("ctl-centre") !== String(c.centre)) changes.centre = num(text("ctl-centre"));
  if (text("ctl-span") !== String(c.span)) changes.span = num(text("ctl-span"));
  const rbw = text("ctl-rbw");
  if (rbw !== (c.rbw === null ? "auto" : String(c.rbw))) changes.rbw = rbw === "" || rbw === "auto" ? null : num(rbw);
  for (const k of ["window", "detector", "trace"]) if (!$("ctl-" + k).disabled && $("ctl-" + k).value !== c[k]) changes[k] = $("ctl-" + k).value;
  const avg = parseInt($("ctl-averages").value, 10);
  if (avg !== c.averages) changes.averages = avg;
  if (Object.keys(changes).length) ws.send(JSON.stringify({ type: "set", controls: changes }));
});
for (const k of ["window", "detector", "trace"]) $("ctl-" + k).addEventListener("change", () => $("apply").click());
$("hold-reset").addEventListener("click", () => { if (ws && ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify({ type: "reset" })); });

connect();
