"""Installs the debugger into a Python 2.7 environment: the tracer
modules (stepcore24cyg, stepcore25) built from src/, the DAP server
package stepdap and the console debugger stepdbg, with the commands
`stepdap` and `stepdbg`.

    python2.7 -m pip install .        (or: python2.7 setup.py install)
"""
import os
import re
import sys

from setuptools import setup, Extension
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.join('src', 'debug', 'server')


def core_sources():
    """The module's sources as the CMake build lists them (one list)."""
    with open(os.path.join(HERE, 'CMakeLists.txt')) as cmake:
        text = cmake.read()
    block = re.search(r'set\(STEPCORE_SOURCES(.*?)\)', text, re.S).group(1)
    names = re.findall(r'\$\{STEPCORE_SRC_DIR\}/(\S+\.cpp)', block)
    return [os.path.join(SOURCE_DIR, name) for name in names]


def extension(name, extra_sources=(), windows=False):
    macros = [('STEPCORE_MODULE_NAME', name)]
    if windows:
        macros.append(('STEPCORE_WINDOWS', '1'))
    return Extension(name, sources=core_sources() + list(extra_sources),
                     include_dirs=[SOURCE_DIR], define_macros=macros, language='c++',
                     libraries=['dl', 'pthread'] if windows else [],
                     # Hidden by default, as in the CMake build: each module
                     # exports what its sources mark, and no C++ name.
                     extra_compile_args=['-std=c++17', '-Wno-register', '-fvisibility=hidden',
                                         '-fvisibility-inlines-hidden'],
                     extra_link_args=['-Wl,--version-script=' + os.path.join(HERE, 'cmake', 'exports.map')])


class BuildCore(build_ext):
    """C++17 flags only: the interpreter's C-only warning flags are dropped."""

    def build_extensions(self):
        compiler = self.compiler
        for attribute in ('compiler_so', 'compiler', 'compiler_cxx'):
            command = getattr(compiler, attribute, None)
            if command:
                setattr(compiler, attribute, [flag for flag in command
                                              if flag not in ('-Wstrict-prototypes',)])
        build_ext.build_extensions(self)


if sys.version_info[:2] != (2, 7):
    sys.exit('stepcore needs CPython 2.7 (this is %d.%d)' % sys.version_info[:2])

setup(
    name='stepcore',
    version='1.0',
    description='A Python 2.7 debugger: the stepcore tracer, the stepdbg console debugger '
                'and the stepdap Debug Adapter Protocol server',
    package_dir={'': 'debugger'},
    packages=['stepdap'],
    py_modules=['stepdbg'],
    ext_modules=[extension('stepcore24cyg'),
                 extension('stepcore25', [os.path.join(SOURCE_DIR, 'winlayer.cpp')], windows=True)],
    cmdclass={'build_ext': BuildCore},
    entry_points={'console_scripts': ['stepdap = stepdap.cli:main',
                                      'stepdbg = stepdap.cli:stepdbg_main']},
    zip_safe=False,
)
