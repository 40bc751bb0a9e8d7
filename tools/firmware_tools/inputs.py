"""How the commands read a file a user names: whole, and no more than a
limit of it, so that a folder, a pipe, a device or a huge file is refused in
one line rather than read without end."""

import os
import stat


def read_bounded(path, limit, refuse, kind, missing, too_large):
    """The bytes of the regular file at path, at most limit of them. Anything
    else raises refuse(message): "{path} is a folder, not {kind}", "{path} is
    not a regular file", missing (the file is not there), "cannot read ..."
    or too_large (more than limit bytes)."""
    try:
        # Without waiting: opening a pipe with no writer, or a serial line,
        # would block before anything could be said about it. What was
        # opened is what is looked at, so nothing can be swapped in between.
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        raise refuse(missing) from None
    except OSError as e:
        raise refuse(f"cannot read {path}: {e.strerror or e}") from None
    try:
        mode = os.fstat(fd).st_mode
        if stat.S_ISDIR(mode):
            raise refuse(f"{path} is a folder, not {kind}")
        if not stat.S_ISREG(mode):
            # A pipe or a device might never end, or never start.
            raise refuse(f"{path} is not a regular file")
        with open(fd, "rb", closefd=False) as f:
            raw = f.read(limit + 1)
    except OSError as e:
        raise refuse(f"cannot read {path}: {e.strerror or e}") from None
    finally:
        os.close(fd)
    if len(raw) > limit:
        raise refuse(too_large)
    return raw
