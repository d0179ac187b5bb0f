"""Builds the extension module through CMake and installs the one abi3 binary it produces.

The build never installs anything on the machine and starts no service: it checks that the Debian
packages it compiles with are present (scripts/bootstrap.sh installs them), fetches and checks the
pinned third-party sources as the bootstrap does (both through scripts/deps.sh), then configures its own
tree (build-pip/, never the test build's) and builds the module there. QUARN_JOBS sets the parallelism.
"""
import os
import pathlib
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent
DEPS = ROOT / "scripts" / "deps.sh"
# As deep in the source tree as the test build's build/, so that a compiler cache that hashes paths
# relative to the source tree finds that build's objects.
BUILD_DIR = ROOT / "build-pip"

# What users install: optimised, with line tables only (backtraces keep file and line) stored
# compressed, which keeps the module small. The object files are the test build's (scripts/test.sh
# builds RelWithDebInfo with QUARN_DEBUG_INFO=lines), so a compiler cache serves both.
CONFIGURE_ARGS = [
    "-G", "Ninja",
    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DQUARN_DEBUG_INFO=lines",
    "-DCMAKE_MODULE_LINKER_FLAGS=-Wl,--compress-debug-sections=zlib",
    "-DPython3_EXECUTABLE=/usr/bin/python3",
    "-DQUARN_BUILD_TESTS=OFF", "-DQUARN_BUILD_BENCH=OFF",
]


def run(cmd):
    # Each step and the build's progress lines go to pip's output (shown with pip -v).
    print("quarn_dizoziz: " + " ".join(str(c) for c in cmd), flush=True)
    subprocess.check_call([str(c) for c in cmd])


def jobs():
    raw = os.environ.get("QUARN_JOBS", "").strip()
    if not raw:
        return os.cpu_count() or 2
    if not raw.isdigit() or int(raw) < 1:
        sys.exit(f"quarn_dizoziz: QUARN_JOBS must be a positive whole number (got {raw!r})")
    return int(raw)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        count = jobs()
        missing = subprocess.run(["bash", str(DEPS), "missing-build"], check=True,
                                 capture_output=True, text=True).stdout.strip()
        if missing:
            sys.exit(f"quarn_dizoziz: missing Debian packages: {missing}; "
                     f"install them as root with: bash {ROOT / 'scripts' / 'bootstrap.sh'}")
        if subprocess.call(["bash", str(DEPS), "fetch"]) != 0:
            sys.exit("quarn_dizoziz: the pinned third-party sources could not be fetched or checked (see above)")
        # Configured on every install with the same arguments, so a tree left by an earlier
        # install is brought back to them and only rebuilds what changed.
        # QUARN_WERROR=ON (the pip check of CI sets it) makes the project's warnings errors, as in
        # the test build: the same flags let the compiler cache serve that build's objects, and the
        # module is the same either way.
        werror = ["-DQUARN_WERROR=" + ("ON" if os.environ.get("QUARN_WERROR") == "ON" else "OFF")]
        run(["cmake", "-S", ROOT, "-B", BUILD_DIR, *CONFIGURE_ARGS, *werror])
        run(["cmake", "--build", BUILD_DIR, "--target", "quarn_dizoziz", "-j", str(count)])
        built = BUILD_DIR / "python" / "quarn_dizoziz.abi3.so"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)
        # The typing stubs the build wrote beside the module, shipped as the stub-only package that
        # type checkers look for beside a module that is no package of its own.
        stubs = target.parent / "quarn_dizoziz-stubs"
        stubs.mkdir(exist_ok=True)
        shutil.copyfile(BUILD_DIR / "python" / "quarn_dizoziz.pyi", stubs / "__init__.pyi")
        (stubs / "py.typed").write_text("", encoding="utf-8")


setup(
    # The one extension is all there is: no Python package or module is looked for in the tree.
    packages=[],
    py_modules=[],
    ext_modules=[Extension("quarn_dizoziz", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={
        "bdist_wheel": {"py_limited_api": "cp311"},
        # setuptools' own staging stays out of build/, the test build's tree.
        "build": {"build_base": str(BUILD_DIR / "setuptools")},
    },
)
