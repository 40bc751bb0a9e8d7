"""How the commands read a file a user names: whole, and no more than a
limit of it, so that a folder, a pipe, a device or a huge file is refused in
one line rather than read without end."""

import os


def read_bounded(path, limit, refuse, kind, missing, too_large):
    """The bytes of the regular file at path, at most limit of them. Anything
    else raises refuse(message): "{path} is a folder, not {kind}", "{path} is
    not a regular file", missing (the file is not there), "cannot read ..."
    or too_large (more than limit bytes)."""
    if os.path.isdir(path):
        raise refuse(f"{path} is a folder, not {kind}")
    if os.path.exists(path) and not os.path.isfile(path):
        # A pipe or a device might never end, or never start.
        raise refuse(f"{path} is not a regular file")
    try:
        with open(path, "rb") as f:
            raw = f.read(limit + 1)
    except FileNotFoundError:
        raise refuse(missing) from None
    except OSError as e:
        raise refuse(f"cannot read {path}: {e.strerror or e}") from None
    if len(raw) > limit:
        raise refuse(too_large)
    return raw
