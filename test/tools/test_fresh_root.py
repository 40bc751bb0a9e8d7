"""fresh-root: which Debian release it makes a root of, read from apt's
sources in both of their forms, and its refusal where it may not make one.
The root itself is made in CI, where the README's commands run in it."""

import os
import shutil
import subprocess
import tempfile
import unittest

from firmware_tools import fresh_root

TOOL = os.path.join(os.environ["SOURCE_DIR"], "tools", "fresh-root")

ONE_LINE = """\
# the archive
deb-src http://src.example/debian bookworm main
deb [arch=amd64 signed-by=/usr/share/keyrings/a.gpg] http://one.example/debian bookworm main contrib
deb http://security.example/debian-security bookworm-security main # security
"""

DEB822 = """\
# first stanza: disabled
Types: deb
URIs: http://off.example/debian
Suites: trixie
Components: main
Enabled: no

Types: deb-src deb
URIs: http://two.example/debian
 http://three.example/debian
Suites: bookworm-updates bookworm
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
"""


class Sources(unittest.TestCase):
    def test_each_form_is_read_as_apt_reads_it(self):
        self.assertEqual(fresh_root.one_line_sources(ONE_LINE), [
            fresh_root.Source("http://one.example/debian", ("bookworm",), ("main", "contrib"),
                              "/usr/share/keyrings/a.gpg"),
            fresh_root.Source("http://security.example/debian-security", ("bookworm-security",),
                              ("main",)),
        ])
        self.assertEqual(fresh_root.deb822_sources(DEB822), [
            fresh_root.Source(uri, ("bookworm-updates", "bookworm"), ("main",),
                              "/usr/share/keyrings/debian-archive-keyring.gpg")
            for uri in ("http://two.example/debian", "http://three.example/debian")
        ])

    def test_the_release_is_the_first_suite_that_extends_none(self):
        cases = [
            # (sources, the mirror and suite made from them)
            (fresh_root.one_line_sources(ONE_LINE), ("http://one.example/debian", "bookworm")),
            (fresh_root.deb822_sources(DEB822), ("http://two.example/debian", "bookworm")),
            (fresh_root.one_line_sources("deb http://s.example/ds bookworm-security main\n"
                                         "deb http://u.example/d bookworm-updates main\n"
                                         "deb http://b.example/d bookworm-backports main\n"
                                         "deb http://c.example/d bookworm contrib\n"
                                         "deb http://m.example/d sid main\n"),
             ("http://m.example/d", "sid")),
        ]
        for sources, release in cases:
            with self.subTest(release=release):
                self.assertEqual(fresh_root.release_of(sources), release)
        with self.assertRaisesRegex(fresh_root.Failure, "no Debian release"):
            fresh_root.release_of(fresh_root.one_line_sources(
                "deb http://s.example/ds bookworm-security main\n"))

    def test_sources_list_comes_before_the_parts_in_name_order(self):
        with tempfile.TemporaryDirectory() as etc:
            os.mkdir(os.path.join(etc, "sources.list.d"))
            files = {
                "sources.list.d/b.sources": DEB822,
                "sources.list.d/a.list": "deb http://a.example/d trixie main\n",
                "sources.list.d/c.sources.disabled": "Types: deb\nURIs: http://x/\nSuites: x\n",
                "sources.list": "deb http://s.example/ds bookworm-security main\n",
            }
            for name, text in files.items():
                with open(os.path.join(etc, name), "w") as f:
                    f.write(text)
            sources, read = fresh_root.machine_sources(etc)
        self.assertEqual([os.path.relpath(f, etc) for f in read],
                         ["sources.list", "sources.list.d/a.list", "sources.list.d/b.sources"])
        self.assertEqual(fresh_root.release_of(sources), ("http://a.example/d", "trixie"))


class Privilege(unittest.TestCase):
    def test_a_user_who_may_not_chroot_is_told_so_in_one_line(self):
        with tempfile.TemporaryDirectory() as cache:
            os.chmod(cache, 0o777)
            # A copy of the tool that any user may read: the checkout may lie
            # in a folder only its owner opens (root's home, in a fresh root).
            tools = os.path.join(cache, "tools")
            shutil.copytree(os.path.dirname(TOOL), tools,
                            ignore=shutil.ignore_patterns("__pycache__"))
            command = [os.path.join(tools, "fresh-root"), "--run", "true"]
            if os.geteuid() == 0:
                command = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", *command]
            for folder, _, _ in os.walk(cache):
                os.chmod(folder, 0o777)
            cache = os.path.join(cache, "cache")
            os.mkdir(cache)
            os.chmod(cache, 0o777)
            done = subprocess.run(command, cwd=cache, env=dict(os.environ, XDG_CACHE_HOME=cache),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=60)
            self.assertEqual(os.listdir(cache), [], "something was made")
        self.assertEqual(done.returncode, 1, done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
        self.assertRegex(done.stderr, r"^fresh-root: .*needs root")

    def test_a_wrong_argument_is_one_line_and_exit_2(self):
        for args in ([], ["--run"], ["--run", "true", "--what"]):
            with self.subTest(args=args):
                done = subprocess.run([TOOL, *args], stdin=subprocess.DEVNULL,
                                      capture_output=True, text=True, timeout=60)
                self.assertEqual(done.returncode, 2)
                self.assertEqual(len(done.stderr.splitlines()), 1, done.stderr)
                self.assertTrue(done.stderr.startswith("fresh-root: "), done.stderr)


if __name__ == "__main__":
    unittest.main()
