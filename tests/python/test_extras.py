"""The optional parts: a missing one is one line that names the extra to install, exit 2, nothing written."""

import sys

import numpy as np
import pytest


@pytest.mark.parametrize("option,value,module,extra", [
    ("--zarr", "s.zarr", "zarr", "zarr"),
    ("--scheduler", "127.0.0.1:1", "distributed", "cluster"),
    ("--serve", "127.0.0.1:0", "aiohttp", "live"),
    ("--zmq", "tcp://127.0.0.1:1", "zmq", "live"),
])
def test_a_missing_optional_package_is_one_line_naming_the_extra(run_cli, tmp_path, monkeypatch,
                                                                 option, value, module, extra):
    monkeypatch.setitem(sys.modules, module, None)  # as if not installed: imports fail, find_spec gives None
    rec = tmp_path / "x.cf32"
    np.zeros(1 << 12, np.complex64).tofile(rec)
    argv = ([] if option == "--zmq" else [rec]) + [option, tmp_path / value if option == "--zarr" else value,
                                                  "--fs", "1M", "--no-plots", "--quiet"]
    rc, out, err = run_cli(argv)
    assert rc == 2 and out == "" and err.count("\n") == 1, err
    assert f"pip install 'quenra[{extra}]'" in err and "Traceback" not in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.cf32"]


def test_a_module_missing_mid_run_is_reported_by_its_extra(run_cli, tmp_path, monkeypatch):
    # The check before the run names the options it knows; an import deep in a run still ends in one line.
    from quenra.cli import command

    monkeypatch.setattr(command, "_require_extras", lambda args: None)
    monkeypatch.setitem(sys.modules, "zarr", None)
    rec = tmp_path / "x.cf32"
    np.zeros(1 << 16, np.complex64).tofile(rec)
    rc, out, err = run_cli([rec, "--fs", "1M", "--no-plots", "--quiet", "--zarr", tmp_path / "s.zarr"])
    assert rc == 2 and err.count("\n") == 1 and "pip install 'quenra[zarr]'" in err, err
