"""The Debian package and pip install, each into a scratch place, then used
from there."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

PYTHON_DIR = Path(__file__).resolve().parent.parent
# Debian's python3 and its packages: what the package is built and used with.
PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable

SHOWS_PLUGIN = [PYTHON, "-m", "pytest", "--help", "-p", "no:cacheprovider"]


def run(args, env=None, cwd=None):
    result = subprocess.run(args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=120)
    assert result.returncode == 0, "%s: %s%s" % (args, result.stdout, result.stderr)
    return result.stdout


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "ZOLVIX_SERVER")}
    env.update(extra)
    return env


def test_debian_package_installs_the_module_and_the_plugin(tmp_path):
    deb = Path(run([str(PYTHON_DIR / "build-deb"), str(tmp_path)]).strip())
    fields = run(["dpkg-deb", "-f", str(deb), "Package", "Architecture", "Depends"])
    assert fields.splitlines() == ["Package: python3-zolvix", "Architecture: all",
                                   "Depends: python3 (>= 3.9), zolvix-server"]
    root = tmp_path / "root"
    run(["dpkg", "-x", str(deb), str(root)])
    site = root / "usr/lib/python3/dist-packages"
    env = clean_env(PYTHONPATH=str(site))
    where = run([PYTHON, "-c", "import zolvix; print(zolvix.__file__)"], env=env, cwd=tmp_path)
    assert where.strip() == str(site / "zolvix/__init__.py")
    assert (site / "zolvix/py.typed").exists()
    # pytest finds the plugin through the entry point alone.
    assert "--zolvix-server=HOST:PORT" in run(SHOWS_PLUGIN, env=env, cwd=tmp_path)
    assert "--zolvix-server" not in run(SHOWS_PLUGIN, env=clean_env(), cwd=tmp_path)
    # Building left nothing in the tree.
    assert not list(PYTHON_DIR.glob("*.egg-info")) and not (PYTHON_DIR / "build").exists()


def test_pip_installs_offline_into_a_venv(tmp_path):
    venv = tmp_path / "venv"
    # Debian's pip serves the venv through its system site packages when it
    # is installed; otherwise the venv gets its own (slower to set up).
    run([PYTHON, "-m", "venv", "--system-site-packages", "--without-pip", str(venv)])
    python = str(venv / "bin/python")
    if subprocess.run([python, "-c", "import pip"], stderr=subprocess.DEVNULL).returncode != 0:
        run([python, "-m", "ensurepip"])
    # pip builds in the tree it is given: give it a copy.
    source = tmp_path / "source"
    shutil.copytree(PYTHON_DIR, source, ignore=shutil.ignore_patterns(
        "tests", "__pycache__", ".pytest_cache", "build", "*.egg-info"))
    run([python, "-m", "pip", "install", "--no-build-isolation", "--no-index", "--no-deps",
         "--disable-pip-version-check", "-q", str(source)], env=clean_env(), cwd=tmp_path)
    where = run([python, "-c", "import zolvix; print(zolvix.__file__)"], env=clean_env(),
                cwd=tmp_path)
    assert where.startswith(str(venv))
    assert "--zolvix-probe=ID" in run([python] + SHOWS_PLUGIN[1:], env=clean_env(), cwd=tmp_path)
