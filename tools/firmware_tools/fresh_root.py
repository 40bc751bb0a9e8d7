"""fresh-root: the README's commands on a machine that has nothing installed.

    tools/fresh-root [--keep] [--cache DIR] [--archives DIR] --run 'COMMAND' [--run 'COMMAND' ...]

Makes a minimal Debian root (debootstrap --variant=minbase, with git and
make, nothing else), clones this checkout's HEAD into it (uncommitted
changes are not in the clone, and it says so), and runs each COMMAND there
in turn, as root, in the clone, with /proc, /dev (and /dev/pts) and /sys
bound in. A COMMAND is a line for the root's sh, as a person would type it
at that machine; it is the caller's own, never a setting of a user's.

The suite and the mirror are the machine's own: the first Debian archive
that its apt sources name, in the one-line form (sources.list, *.list) or
the deb822 form (*.sources). The root's apt reads the machine's sources
files too, so it installs what the machine would. The root without the
clone is kept as a tarball under the cache folder
(~/.cache/nn-forward-pass/ by default, outside build/, so make clean keeps
it) and unpacked anew for every run; the machine's apt archive cache is
bound in, so a package already downloaded is not downloaded again.

It stops at the first command that fails, with that command's status; each
command's time is printed as it ends. The mounts live in a mount namespace
of the run's own, so they end with it; the root is removed afterwards
unless --keep.

Exit status: the last command's; 1 when the root cannot be made (no root
privilege, no namespace, debootstrap failing, no Debian archive in the
sources), 2 for a wrong argument.
"""

import dataclasses
import glob
import hashlib
import os
import platform
import shutil
import subprocess
import sys
import tempfile
import time

from firmware_tools import arguments

PROG = "fresh-root"
VARIANT = "minbase"
INCLUDED = ("git", "make")
# Inside the root: what a login shell of a new machine has, no more.
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
PASSED_ON = ("CI", "JOBS", "TERM")
CHECKOUT = "/root/checkout"
APT_ARCHIVES = "/var/cache/apt/archives"
APT_SOURCES = "/etc/apt/sources.list"
APT_SOURCES_PARTS = "/etc/apt/sources.list.d"
# Suites that extend another one rather than being a release of their own.
EXTENSIONS = ("-updates", "-security", "-backports", "-proposed-updates", "/updates")


class Failure(Exception):
    """The root could not be made or used: one line, exit 1."""


@dataclasses.dataclass(frozen=True)
class Source:
    """One archive an apt sources file names."""
    uri: str
    suites: tuple
    components: tuple
    signed_by: str = ""


def one_line_sources(text):
    """The `deb` lines of a sources.list: `deb [options] URI SUITE COMPONENT...`."""
    found = []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if not words or words[0] != "deb":
            continue
        words = words[1:]
        signed_by = ""
        if words and words[0].startswith("["):
            options = []
            while words:
                word = words.pop(0)
                options.append(word.strip("[]"))
                if word.endswith("]"):
                    break
            for option in options:
                name, _, value = option.partition("=")
                if name == "signed-by":
                    signed_by = value
        if len(words) >= 2:
            found.append(Source(words[0], (words[1],), tuple(words[2:]), signed_by))
    return found


def deb822_sources(text):
    """The stanzas of a .sources file whose Types hold `deb` and that are not
    disabled (Enabled: no)."""
    found = []
    for stanza in _stanzas(text):
        if "deb" not in stanza.get("types", "").split():
            continue
        if stanza.get("enabled", "yes").strip().lower() == "no":
            continue
        suites = tuple(stanza.get("suites", "").split())
        components = tuple(stanza.get("components", "").split())
        for uri in stanza.get("uris", "").split():
            if suites:
                found.append(Source(uri, suites, components, stanza.get("signed-by", "").strip()))
    return found


def _stanzas(text):
    stanza, field = {}, None
    for line in text.splitlines() + [""]:
        if line.startswith("#"):
            continue
        if not line.strip():
            if stanza:
                yield stanza
            stanza, field = {}, None
        elif line[0] in " \t" and field:
            stanza[field] += "\n" + line.strip()
        elif ":" in line:
            field, _, value = line.partition(":")
            field = field.strip().lower()
            stanza[field] = value.strip()
    return


def machine_sources(etc="/etc/apt"):
    """The archives the machine's apt sources name, sources.list first, then
    sources.list.d's files in name order; and the files themselves."""
    files = []
    main = os.path.join(etc, "sources.list")
    if os.path.isfile(main):
        files.append(main)
    parts = os.path.join(etc, "sources.list.d")
    files += sorted(glob.glob(os.path.join(parts, "*.list")) + glob.glob(os.path.join(parts, "*.sources")))
    found = []
    for file in files:
        with open(file, encoding="utf-8", errors="replace") as f:
            text = f.read()
        found += deb822_sources(text) if file.endswith(".sources") else one_line_sources(text)
    return found, files


def release_of(sources):
    """The (mirror, suite) to make the root from: the first suite of the
    sources that is a release of its own (not -updates, -security, ...)."""
    for source in sources:
        for suite in source.suites:
            if not suite.endswith(EXTENSIONS) and "main" in source.components:
                return source.uri, suite
    raise Failure("the machine's apt sources name no Debian release with a main component "
                  f"(read {APT_SOURCES} and {APT_SOURCES_PARTS}/*.list, *.sources)")


def cache_folder(given):
    if given:
        return os.path.abspath(given)
    home = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(home, "nn-forward-pass")


def check_privilege():
    """Making a root and mounting into it needs root and a mount namespace."""
    if os.geteuid() != 0:
        raise Failure("making a Debian root and mounting /proc, /dev and /sys into it needs root; "
                      "run it as root")
    try:
        done = subprocess.run(["unshare", "--mount", "--propagation", "private", "true"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
    except FileNotFoundError:
        raise Failure("unshare (util-linux) is missing") from None
    if done.returncode != 0:
        raise Failure("cannot make a mount namespace here (unshare --mount: "
                      f"{done.stderr.strip().splitlines()[-1] if done.stderr.strip() else done.returncode})")


def base_tarball(cache, mirror, suite, say):
    """The tarball of the root before the clone, made once per mirror, suite
    and architecture."""
    architecture = subprocess.run(["dpkg", "--print-architecture"], capture_output=True,
                                  text=True).stdout.strip() or platform.machine()
    key = hashlib.sha256("\n".join([mirror, suite, architecture, VARIANT, *INCLUDED]).encode()).hexdigest()
    tarball = os.path.join(cache, f"fresh-root-{suite}-{architecture}-{key[:16]}.tar")
    if os.path.isfile(tarball):
        return tarball
    if shutil.which("debootstrap") is None:
        installer = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "install-deps")
        if subprocess.run([installer, "debootstrap"], stdin=subprocess.DEVNULL).returncode != 0:
            raise Failure("debootstrap is missing and could not be installed")
    os.makedirs(cache, exist_ok=True)
    say(f"making the base root: debootstrap --variant={VARIANT} --include={','.join(INCLUDED)} "
        f"{suite} from {mirror}")
    with tempfile.TemporaryDirectory(dir=cache, prefix=".debootstrap-") as work:
        root = os.path.join(work, "root")
        log = os.path.join(work, "debootstrap.log")
        with open(log, "w") as out:
            done = subprocess.run(["debootstrap", f"--variant={VARIANT}", f"--include={','.join(INCLUDED)}",
                                   suite, root, mirror], stdin=subprocess.DEVNULL,
                                  stdout=out, stderr=subprocess.STDOUT)
        if done.returncode != 0:
            with open(log, errors="replace") as f:
                last = [line for line in f.read().splitlines() if line.strip()][-1:]
            raise Failure(f"debootstrap failed (exit {done.returncode}): {last[0] if last else 'no output'}")
        partial = os.path.join(work, "base.tar")
        subprocess.run(["tar", "--numeric-owner", "-C", root, "-cf", partial, "."], check=True)
        os.replace(partial, tarball)
    return tarball


def mounts_below(folder):
    """The mount points of this process's namespace at or below folder."""
    folder = os.path.realpath(folder)
    found = []
    with open("/proc/self/mountinfo") as f:
        for line in f:
            point = line.split()[4].encode().decode("unicode_escape")
            if point == folder or point.startswith(folder + "/"):
                found.append(point)
    return found


def lay_out(root, tarball, sources_files, checkout, say):
    """The base unpacked, the machine's apt sources and name resolution
    copied in, and the checkout's HEAD cloned into CHECKOUT."""
    subprocess.run(["tar", "--numeric-owner", "-C", root, "-xpf", tarball], check=True)
    parts = os.path.join(root, APT_SOURCES_PARTS.lstrip("/"))
    for old in glob.glob(os.path.join(parts, "*")):
        os.remove(old)
    main = os.path.join(root, APT_SOURCES.lstrip("/"))
    if os.path.exists(main):
        os.remove(main)
    for file in sources_files:
        target = main if file == APT_SOURCES else os.path.join(parts, os.path.basename(file))
        shutil.copyfile(file, target)
    for source in machine_sources()[0]:
        key = source.signed_by
        if key.startswith("/") and os.path.isfile(key):
            inside = os.path.join(root, key.lstrip("/"))
            if not os.path.exists(inside):
                os.makedirs(os.path.dirname(inside), exist_ok=True)
                shutil.copyfile(key, inside)
    if os.path.isfile("/etc/resolv.conf"):
        shutil.copyfile("/etc/resolv.conf", os.path.join(root, "etc/resolv.conf"))
    git = ["git", "-C", checkout]
    head = subprocess.run(git + ["rev-parse", "HEAD"], capture_output=True, text=True)
    if head.returncode != 0:
        raise Failure(f"{checkout} is no git checkout with a commit")
    branch = subprocess.run(git + ["symbolic-ref", "--quiet", "--short", "HEAD"],
                            capture_output=True, text=True).stdout.strip() or "main"
    if subprocess.run(git + ["status", "--porcelain", "--untracked-files=normal"],
                      capture_output=True, text=True).stdout.strip():
        say("uncommitted changes are not in the clone")
    clone = os.path.join(root, CHECKOUT.lstrip("/"))
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", "--no-checkout", "--", checkout, clone],
                   check=True, stdin=subprocess.DEVNULL)
    subprocess.run(["git", "-C", clone, "checkout", "--quiet", "-B", branch, head.stdout.strip()],
                   check=True, stdin=subprocess.DEVNULL)
    say(f"cloned {head.stdout.strip()[:12]} ({branch}) into {CHECKOUT}")


# The mounts and the chroot, as sh runs them inside the namespace. The root
# and the command come as positional arguments, so no path is pasted into
# the script.
INSIDE = r"""
root=$1 command=$2
shift 2
mount -t proc proc "$root/proc" &&
mount --rbind /dev "$root/dev" &&
mount --make-rslave "$root/dev" &&
mount --rbind /sys "$root/sys" &&
mount --make-rslave "$root/sys" || exit 1
exec chroot "$root" /usr/bin/env -i "$@" /bin/sh -c 'cd "$1" && eval "$2"' sh /root/checkout "$command"
"""


def share_packages(source, target):
    """Links (or copies) each package file of source that target lacks into
    target. The root's apt keeps an archive cache of its own, seeded from
    the machine's, since apt does not wait for another apt's lock on a
    shared one; what the root downloaded goes back the same way."""
    try:
        names = [n for n in os.listdir(source) if n.endswith(".deb")]
    except OSError:
        return
    for name in names:
        to = os.path.join(target, name)
        if os.path.exists(to):
            continue
        try:
            os.link(os.path.join(source, name), to)
        except OSError:
            try:
                shutil.copyfile(os.path.join(source, name), to)
            except OSError:
                return


def run_in(root, command):
    environment = ["HOME=/root", f"PATH={ROOT_PATH}", "LANG=C.UTF-8"]
    environment += [f"{name}={os.environ[name]}" for name in PASSED_ON if name in os.environ]
    return subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                           "/bin/sh", "-c", INSIDE, "sh", root, command, *environment],
                          stdin=subprocess.DEVNULL).returncode


def main(argv=None):
    parser = arguments.Parser(prog=PROG, description=__doc__.split("\n\n")[0])
    parser.add_argument("--run", action="append", required=True, metavar="COMMAND",
                        help="a command line to run in the clone, as root (repeat for more, in order)")
    parser.add_argument("--cache", metavar="DIR", help="where the base root's tarball is kept")
    parser.add_argument("--keep", action="store_true", help="leave the root in place and name it")
    parser.add_argument("--archives", default=APT_ARCHIVES, metavar="DIR",
                        help=f"the apt archive cache the root's is seeded from and adds to "
                             f"(default {APT_ARCHIVES}, the machine's; an empty folder "
                             "downloads every package)")
    parser.add_argument("--checkout", default=os.getcwd(), metavar="DIR",
                        help="the git checkout to clone (default: the current folder)")
    options = parser.parse_args(argv)

    def say(text):
        print(f"{PROG}: {text}", file=sys.stderr, flush=True)

    root = None
    try:
        check_privilege()
        sources, files = machine_sources()
        mirror, suite = release_of(sources)
        cache = cache_folder(options.cache)
        tarball = base_tarball(cache, mirror, suite, say)
        root = tempfile.mkdtemp(prefix="fresh-root-", dir=os.environ.get("FRESH_ROOT_TMPDIR", "/var/tmp"))
        lay_out(root, tarball, files, os.path.abspath(options.checkout), say)
        archives = os.path.abspath(options.archives)
        inside = os.path.join(root, APT_ARCHIVES.lstrip("/"))
        os.makedirs(os.path.join(inside, "partial"), exist_ok=True)
        share_packages(archives, inside)
        status = 0
        for command in options.run:
            say(f"running `{command}`")
            began = time.monotonic()
            status = run_in(root, command)
            share_packages(inside, archives)
            spent = time.monotonic() - began
            say(f"`{command}` {'passed' if status == 0 else f'failed (exit {status})'} in {spent:.0f} s")
            if status != 0:
                break
        return status
    except Failure as e:
        say(str(e))
        return 1
    except subprocess.CalledProcessError as e:
        say(f"{' '.join(map(str, e.cmd[:3]))} failed (exit {e.returncode})")
        return 1
    except KeyboardInterrupt:
        say("interrupted")
        return 1
    finally:
        if root is not None:
            left = mounts_below(root)
            if options.keep:
                say(f"the root is kept in {root}")
            elif left:
                say(f"not removing {root}: {len(left)} mounts are still there ({left[0]})")
            else:
                shutil.rmtree(root, ignore_errors=True)
