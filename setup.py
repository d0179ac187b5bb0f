"""Builds the extension module through CMake and installs the one abi3 binary it produces."""
import os
import pathlib
import shutil
import subprocess

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        # QUARN_CMAKE_BUILD_DIR reuses an existing build tree (the test script sets it).
        build_dir = pathlib.Path(os.environ.get("QUARN_CMAKE_BUILD_DIR") or (ROOT / "build-pip"))
        subprocess.check_call(["bash", str(ROOT / "scripts" / "bootstrap.sh")])
        if not (build_dir / "CMakeCache.txt").exists():
            # A new tree is configured for what users install; an existing one is reused as it
            # is configured, so the module is not compiled a second time with other flags.
            subprocess.check_call([
                "cmake", "-S", str(ROOT), "-B", str(build_dir), "-G", "Ninja",
                "-DCMAKE_BUILD_TYPE=RelWithDebInfo", "-DPython3_EXECUTABLE=/usr/bin/python3",
                "-DQUARN_BUILD_TESTS=OFF", "-DQUARN_BUILD_BENCH=OFF",
            ])
        subprocess.check_call(["cmake", "--build", str(build_dir), "--target", "quarn_dizoziz",
                               "-j", str(os.cpu_count() or 2)])
        built = build_dir / "python" / "quarn_dizoziz.abi3.so"
        target = pathlib.Path(self.get_ext_fullpath(ext.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(built, target)


setup(
    ext_modules=[Extension("quarn_dizoziz", sources=[], py_limited_api=True)],
    cmdclass={"build_ext": CMakeBuild},
    options={"bdist_wheel": {"py_limited_api": "cp311"}},
)
