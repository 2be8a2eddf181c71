"""Frames per second the live view delivers from an rtl_tcp stream at 2.4 MS/s.

    .venv/bin/python bench/live_view.py [seconds]

Starts a paced rtl_tcp server on 127.0.0.1 (a tone over noise, real time),
runs quenra-specan --rtl-tcp ... --serve on it, and counts the frames a
reading viewer receives while a second viewer never reads. Prints frames/s,
the input blocks the view dropped, and the CLI's CPU time per second.
"""

from __future__ import annotations

import asyncio
import json
import os
import socket
import struct
import subprocess
import sys
import threading
import time

import aiohttp
import numpy as np

FS = 2.4e6


def serve(sock: socket.socket, stop: threading.Event) -> None:
    n = 240_000
    x = 0.3 * np.exp(2j * np.pi * 0.1 * np.arange(n)) + 0.01 * (np.random.randn(n) + 1j * np.random.randn(n))
    comps = np.empty(2 * n)
    comps[0::2], comps[1::2] = x.real, x.imag
    data = np.clip(np.rint(comps * 128 + 127.5), 0, 255).astype(np.uint8).tobytes()
    conn, _ = sock.accept()
    try:
        conn.sendall(b"RTL0" + struct.pack(">II", 5, 29))
        sent, start = 0, time.monotonic()
        while not stop.is_set():
            for i in range(0, len(data), 32768):
                conn.sendall(data[i:i + 32768])
                sent += 16384
                ahead = sent / FS - (time.monotonic() - start)
                if ahead > 0:
                    time.sleep(ahead)
    except OSError:   # the analyser has gone
        pass
    finally:
        conn.close()


async def count(url: str, seconds: float) -> tuple[int, int, float]:
    async with aiohttp.ClientSession() as s:
        stuck = await s.ws_connect(url)   # never read
        async with s.ws_connect(url) as ws:
            frames = dropped = 0
            start = time.monotonic()
            while time.monotonic() - start < seconds:
                m = json.loads((await ws.receive()).data)
                if m["type"] == "frame":
                    frames += 1
                    dropped += m["dropped_blocks"]
            elapsed = time.monotonic() - start
        await stuck.close()
    return frames, dropped, elapsed


def cpu_ticks(pid: int) -> int:
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def main() -> None:
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    sock = socket.socket()
    sock.bind(("127.0.0.1", 0))
    sock.listen(1)
    stop = threading.Event()
    threading.Thread(target=serve, args=(sock, stop), daemon=True).start()
    cli = [sys.executable, "-m", "quenra", "--rtl-tcp", f"127.0.0.1:{sock.getsockname()[1]}",
           "--fs", "2.4M", "--src-center", "100M", "--no-plots", "--quiet", "--serve", "0"]
    proc = subprocess.Popen(cli, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stderr.readline() if proc.stderr else ""
        url = line.rsplit(" ", 1)[-1].strip().replace("http://", "ws://") + "ws"
        ticks0, t0 = cpu_ticks(proc.pid), time.monotonic()
        frames, dropped, elapsed = asyncio.run(count(url, seconds))
        cpu = (cpu_ticks(proc.pid) - ticks0) / os.sysconf("SC_CLK_TCK") / (time.monotonic() - t0)
        print(f"live view at 2.4 MS/s: {frames / elapsed:.1f} frames/s to a reading viewer over "
              f"{elapsed:.1f} s (one stuck viewer beside it); {dropped} input blocks dropped; "
              f"CLI CPU {cpu:.2f} s per s (its own analysis and the view's)")
    finally:
        proc.send_signal(2)
        try:
            proc.wait(20)
        except subprocess.TimeoutExpired:
            proc.kill()
        stop.set()
        sock.close()


if __name__ == "__main__":
    main()
