"""What make test's steps remember of earlier runs: for each check that came
out clean (a lint of one file, a test that passed), the key it had then.

A key is a digest of everything the check's answer depends on: the contents
of the files it reads, the commands and settings it runs with, and the
versions of the tools that run it. A check whose key is remembered is not
run again; any change to what it depends on gives it another key, and it
runs. Only clean results are remembered, and only the last key of each
check: a finding or a failure is checked again on every run, and so is a
change undone (git stash) after a run that checked it.

A store is one JSON file under build/stamps/. Runs read it without a lock
(it is only ever replaced whole, by a rename) and merge what they learnt
into it under an flock of the folder, so two runs at once keep what each of
them found out, and neither leaves the file half written.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import shutil
import subprocess
import tempfile

FORMAT = 2


def digest(material):
    """The hex digest of material: anything json.dumps takes."""
    text = json.dumps(material, sort_keys=True, separators=(",", ":"))
    return hashlib.sha256(text.encode()).hexdigest()


class Files:
    """Digests of files' contents, each file read at most once a run."""

    def __init__(self):
        self._known = {}

    def digest(self, path):
        """The digest of the file at path; "absent" when there is none, and
        the target's text for a symbolic link that leads nowhere."""
        path = os.path.abspath(path)
        known = self._known.get(path)
        if known is None:
            known = self._known[path] = self._read(path)
        return known

    @staticmethod
    def _read(path):
        try:
            with open(path, "rb") as f:
                return hashlib.file_digest(f, "sha256").hexdigest()
        except FileNotFoundError:
            if os.path.islink(path):
                return "link to " + os.readlink(path)
            return "absent"
        except IsADirectoryError:
            return "folder"
        except OSError as e:
            return f"unreadable ({e.errno})"


def tool(name, asked=True):
    """What identifies the tool a command name runs: its file, that file's
    size and time, and (when asked) what `name --version` says; None when
    there is none."""
    path = shutil.which(name)
    if path is None:
        return None
    real = os.path.realpath(path)
    status = os.stat(real)
    found = {"path": real, "size": status.st_size, "time": status.st_mtime_ns}
    if asked:
        try:
            said = subprocess.run([path, "--version"], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, errors="replace", timeout=60)
            found["version"] = said.stdout + said.stderr
        except (OSError, subprocess.TimeoutExpired) as e:
            found["version"] = f"no version: {e}"
    return found


@contextlib.contextmanager
def locked(folder):
    """Holds the store folder's lock: one writer at a time."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, ".lock"), "a") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(lock, fcntl.LOCK_UN)


class Store:
    """The key remembered for each subject of one store file (with a value),
    and what this run learnt: keys to remember, subjects to forget. save()
    merges them in."""

    def __init__(self, path):
        self.path = path
        self._entries = self._load()
        self._learnt = {}

    def _load(self):
        """The file's subjects, each with its key and value; nothing when
        there is no file, or it is not one this module wrote."""
        try:
            with open(self.path) as f:
                data = json.load(f)
        except (OSError, ValueError):
            return {}
        if not isinstance(data, dict) or data.get("format") != FORMAT:
            return {}
        entries = data.get("subjects")
        if not isinstance(entries, dict):
            return {}
        return {subject: tuple(entry) for subject, entry in entries.items()
                if isinstance(entry, list) and len(entry) == 2 and isinstance(entry[0], str)}

    def entry(self, subject):
        """(key, value) remembered for subject, whatever the key; None."""
        return self._entries.get(subject)

    def value(self, subject, key, missing=None):
        """What was remembered with key for subject; missing if it was not."""
        entry = self._entries.get(subject)
        return entry[1] if entry and entry[0] == key else missing

    def remembers(self, subject, key):
        entry = self._entries.get(subject)
        return key is not None and entry is not None and entry[0] == key

    def remember(self, subject, key, value=True):
        self._learnt[subject] = self._entries[subject] = (key, value)

    def forget(self, subject):
        self._learnt[subject] = None
        self._entries.pop(subject, None)

    def save(self, keep=None):
        """Merges what this run learnt into the file as it is now, under the
        folder's lock, and replaces the file whole. With keep (a set of
        subjects), the subjects not in it are dropped: files that are gone."""
        if not self._learnt and (keep is None or set(self._entries) <= keep):
            return
        folder = os.path.dirname(self.path)
        with locked(folder):
            entries = self._load()
            for subject, entry in self._learnt.items():
                if entry is None:
                    entries.pop(subject, None)
                else:
                    entries[subject] = entry
            if keep is not None:
                entries = {s: entry for s, entry in entries.items() if s in keep}
            data = {"format": FORMAT, "subjects": {s: list(e) for s, e in entries.items()}}
            fd, temporary = tempfile.mkstemp(dir=folder, prefix=".partial-")
            try:
                with os.fdopen(fd, "w") as f:
                    json.dump(data, f, sort_keys=True)
                os.replace(temporary, self.path)
            except BaseException:
                with contextlib.suppress(OSError):
                    os.remove(temporary)
                raise
            self._entries = entries
        self._learnt = {}
