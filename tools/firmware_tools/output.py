"""How the commands write their files: never half of one.

Each output is written to a temporary file beside it, in the same folder,
and renamed over its name once complete; a full disk, an error or a kill on
the way leaves the old file or none under that name. The folder must exist:
a command creates no folder for a file it is told to write.

A program that writes an output for a command (dot, gnuplot) is given a
temporary name of the command's own choosing, relative to the output's
folder, where it runs, so that no character of the user's path reaches its
command line or its script.
"""

import contextlib
import os
import tempfile


class OutputError(Exception):
    """An output that cannot be written; status is the command's exit status."""

    status = 1


class NoFolder(OutputError):
    """The folder of an output the user named does not exist."""

    status = 2


def folder_of(path):
    """The folder an output goes into; NoFolder unless it exists."""
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise NoFolder(f"no folder {os.path.dirname(path) or '.'} for {path}")
    return folder


def check(path):
    """Raises NoFolder when path could not be written, before any work."""
    folder_of(path)
    if os.path.isdir(path):
        raise NoFolder(f"{path} is a folder, not a file to write")


def _umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


@contextlib.contextmanager
def replacing(path):
    """Yields (folder, name): a temporary file's name within the output's
    folder, for a writer to fill; renames it to path when the block ends
    normally, and removes it otherwise (Ctrl-C included). A folder that
    refuses the temporary file raises OutputError naming path."""
    folder = folder_of(path)
    temporary = None
    try:
        # Ctrl-C may come between any two of these steps: whatever name
        # mkstemp made is removed on the way out.
        fd, temporary = tempfile.mkstemp(dir=folder, prefix=".partial-", suffix=".tmp")
        os.close(fd)
        # mkstemp's file is private; an output gets the mode any new file gets.
        os.chmod(temporary, 0o666 & ~_umask())
    except OSError as e:
        _remove(temporary)
        # The temporary name means nothing to the user: the output's does.
        raise OutputError(f"could not write {path}: {e.strerror or e}") from None
    except BaseException:
        _remove(temporary)
        raise
    try:
        yield folder, os.path.basename(temporary)
        os.replace(temporary, path)
    except BaseException:
        _remove(temporary)
        raise


def _remove(temporary):
    if temporary is not None:
        with contextlib.suppress(OSError):
            os.remove(temporary)


def write(path, data):
    """Writes bytes or text to path whole, or raises OutputError and leaves
    what was there."""
    check(path)
    text = isinstance(data, str)
    try:
        with replacing(path) as (folder, name):
            with open(os.path.join(folder, name), "w" if text else "wb",
                      encoding="utf-8" if text else None) as f:
                f.write(data)
                f.flush()
                os.fsync(f.fileno())
    except OSError as e:
        raise OutputError(f"could not write {path}: {e.strerror or e}") from None
