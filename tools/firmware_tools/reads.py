"""What a process of the tools read, written down for whoever keys a result
on it: the build (a depfile, so Ninja runs a generator again when a module
it imports changes) and make test (the files a test's stamp covers).

What a process read is every module file it imported (sys.modules, the
tree's own, other tests' helpers and the installed packages alike), every
file it has mapped (the interpreter, extension modules and the libraries
they link, OpenBLAS included) and every file it opened only to read, from
the moment the tools package was imported. A file it wrote is an output,
not something it read; a file gone when the process ends was its own
scratch; /proc, /sys and /dev are no files, and byte code is its source's.

Two settings of the environment ask for it, and the package's import
(firmware_tools/__init__.py) honours them, so that a tool a test starts
reports too:
- FIRMWARE_TOOLS_DEPFILE=OUTPUT.d: at exit the process writes a Make
  depfile there, for the build's command whose first output is OUTPUT;
- FIRMWARE_TOOLS_READS=FOLDER with FIRMWARE_TOOLS_TEST=NAME (make test's
  suites, and the test's definition): at exit each process writes
  FOLDER/NAME.PID, a JSON object; the test's own process (unittest_run)
  writes FOLDER/NAME.PID.test, so that a test whose own process said
  nothing is known. It holds what the process read ("read"), and, so that
  make test can tell whether the records of a test's processes say all
  they did: the folders it listed ("listed"), the paths it asked about
  without reading them (os.stat, os.lstat, os.access: whether a file is
  there, "probed"), its pid and its parent's, how many Python programs it
  started ("python children": each of ours leaves a record of its own) and
  the other programs it started or forked ("other programs": what they read
  nobody records).
"""

import atexit
import json
import os
import sys

DEPFILE = "FIRMWARE_TOOLS_DEPFILE"
FOLDER = "FIRMWARE_TOOLS_READS"
TEST = "FIRMWARE_TOOLS_TEST"
NO_FILES = ("/proc/", "/sys/", "/dev/")
# os.open's flags that make an open one that writes.
WRITING = os.O_WRONLY | os.O_RDWR | os.O_CREAT | os.O_TRUNC | os.O_APPEND

_opened = set()
_written = set()
_listed = set()
_probed = set()
_children = {"python": [], "other": []}
_role = {"test": False}
_started = []
# The events of a program started or a process forked: what it reads is
# seen only when it is a Python program of ours.
STARTING = ("os.system", "os.exec", "os.posix_spawn", "os.spawn", "os.fork", "os.forkpty",
            "os.startfile")


def _path(file):
    if isinstance(file, bytes):
        file = os.fsdecode(file)
    if isinstance(file, os.PathLike):
        file = os.fspath(file)
    if not isinstance(file, str):
        return None
    try:
        return os.path.abspath(file)
    except (OSError, ValueError):
        return None


def _is_python(program):
    """Whether a program a process starts is a Python interpreter, or a
    script it runs (#! naming one)."""
    if not isinstance(program, (str, bytes, os.PathLike)):
        return False
    program = os.fsdecode(program)
    if os.sep not in program:
        import shutil

        program = shutil.which(program) or program
    if os.path.basename(program).startswith("python"):
        return True
    try:
        with open(program, "rb") as f:
            first = f.readline(200)
    except OSError:
        return False
    return first.startswith(b"#!") and b"python" in first


def _audit(event, arguments):
    """Notes the files the process opens, and which of them it writes; the
    folders it lists; the programs it starts."""
    if event in ("os.listdir", "os.scandir"):
        folder = arguments[0] if arguments and arguments[0] is not None else "."
        path = _path(folder)
        if path is not None:
            _listed.add(path)
        return
    if event == "subprocess.Popen":
        executable, args = arguments[0], arguments[1]
        if executable is None:
            executable = args[0] if isinstance(args, (list, tuple)) and args else args
        if _is_python(executable):
            # An append, not a sum: threads start programs too.
            _children["python"].append(executable)
        else:
            _children["other"].append(os.fsdecode(executable) if isinstance(
                executable, (str, bytes, os.PathLike)) else repr(executable))
        return
    if event in STARTING:
        _children["other"].append(event)
        return
    if event != "open" or not arguments:
        return
    path = _path(arguments[0])
    if path is None:
        return
    mode = arguments[1] if len(arguments) > 1 else None
    flags = arguments[2] if len(arguments) > 2 else 0
    if isinstance(mode, str):
        writes = any(c in mode for c in "wax+")
    else:
        writes = isinstance(flags, int) and bool(flags & WRITING)
    (_written if writes else _opened).add(path)


def mapped():
    """The files the process has mapped, as /proc/self/maps lists them."""
    found = set()
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                fields = line.split(None, 5)
                if len(fields) == 6 and fields[5].startswith("/"):
                    path = fields[5].rstrip("\n")
                    if not path.endswith(" (deleted)"):
                        found.add(path)
    except OSError:
        pass
    return found


def modules():
    """The files of the modules imported so far."""
    found = set()
    for module in list(sys.modules.values()):
        file = getattr(module, "__file__", None)
        if isinstance(file, str) and not file.endswith(".pyc"):
            found.add(os.path.abspath(file))
    return found


def files():
    """Every file the process read so far (see the module's text), sorted."""
    read = (modules() | mapped() | _opened) - _written
    return sorted(p for p in read if not p.startswith(NO_FILES) and not p.endswith(".pyc")
                  and os.path.isfile(p))


def depfile_text(target, paths):
    """A Make depfile: target depends on paths. Make's and Ninja's readers
    take a space after a backslash, $$ and \\# for $ and #; a path holding
    a newline cannot be written, so it stands as a file that is never there,
    and the command runs every time."""
    def escaped(path):
        if "\n" in path or "\r" in path:
            path = "/nonexistent/a path with a newline"
        return path.replace("\\", "\\\\").replace(" ", "\\ ").replace("#", "\\#").replace(
            "$", "$$")

    return escaped(target) + ":" + "".join(f" \\\n  {escaped(p)}" for p in paths) + "\n"


def _write(path, text):
    """Writes path whole (a rename), so a reader never sees half of it."""
    partial = f"{path}.partial-{os.getpid()}"
    try:
        with open(partial, "w") as f:
            f.write(text)
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.remove(partial)


def record():
    """Writes what the process read where the environment asks; never fails
    the process, whatever state it ends in."""
    try:
        paths = files()
        depfile = os.environ.get(DEPFILE)
        if depfile:
            target = depfile[:-2] if depfile.endswith(".d") else depfile
            outputs = {os.path.abspath(target)}
            _write(depfile, depfile_text(target, [p for p in paths if p not in outputs]))
        folder, test = os.environ.get(FOLDER), os.environ.get(TEST)
        if folder and test and "/" not in test:
            name = f"{test}.{os.getpid()}" + (".test" if _role["test"] else "")
            read = set(paths)
            _write(os.path.join(folder, name), json.dumps({
                "read": paths, "listed": sorted(p for p in _listed if not p.startswith(NO_FILES)),
                "probed": sorted(p for p in _probed - read - _written
                                 if not p.startswith(NO_FILES) and not p.endswith(".pyc")),
                "pid": os.getpid(), "parent": os.getppid(),
                "python children": len(_children["python"]),
                "other programs": _children["other"]}))
    except BaseException:
        # A record is never worth a traceback at exit: without it, the
        # build runs the command again and make test the test.
        pass


def start(test=False):
    """Starts noting what the process reads, and has it written at exit, when
    the environment asks (once a process); test marks the test's own."""
    if test:
        _role["test"] = True
    if _started or not (os.environ.get(DEPFILE) or os.environ.get(FOLDER)):
        return
    _started.append(True)
    # The script the process runs: by the time of atexit its module no
    # longer says where it came from.
    main = getattr(sys.modules.get("__main__"), "__file__", None)
    if isinstance(main, str):
        _opened.add(os.path.abspath(main))
    sys.addaudithook(_audit)
    if os.environ.get(FOLDER):
        # A path asked about (is it there, a folder, may it run) is an input
        # too: make test's key holds what it found.
        for name in ("stat", "lstat", "access"):
            original = getattr(os, name)
            setattr(os, name, _probing(original))
            # What takes a folder's descriptor or a descriptor for a path
            # takes them still (shutil.rmtree's safe walk asks).
            for able in (os.supports_dir_fd, os.supports_fd, os.supports_follow_symlinks,
                         os.supports_effective_ids):
                if original in able:
                    able.add(getattr(os, name))
    atexit.register(record)


def _probing(function):
    """function, noting the path it is asked about."""
    def probe(path, *args, **kwargs):
        found = _path(path)
        if found is not None:
            _probed.add(found)
        return function(path, *args, **kwargs)

    probe.__wrapped__ = function
    return probe
