"""What a tool's process reports it read (firmware_tools/reads.py): a
depfile that Ninja itself takes, so that a change to a module the tool
imports, or to a file it read, runs it again and nothing else does; and
make test's records, one a process, the test's own marked."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

SOURCE_DIR = os.environ["SOURCE_DIR"]
# The tools package as far as a tool needs it to report, copied.
PACKAGE = ("firmware_tools/__init__.py", "firmware_tools/reads.py",
           "firmware_tools/unittest_run.py")

# A tool of ours: imports the tools package and a module installed beside
# it (site/gadget.py), reads the data file it is given, writes the output it
# is given and a scratch file it removes, and starts itself once more as a
# child when asked.
TOOL = """import os, subprocess, sys
import firmware_tools
import gadget
data, out = sys.argv[1:3]
with open(data) as f:
    text = f.read()
with open(out + ".scratch", "w") as f:
    f.write("scratch")
os.remove(out + ".scratch")
with open(out, "w") as f:
    f.write(text + str(gadget.VALUE))
if len(sys.argv) > 3:
    subprocess.run([sys.executable, __file__, data, out + ".child"], check=True)
"""

# As CMake writes a custom command with a DEPFILE.
NINJA = """rule tool
  command = env FIRMWARE_TOOLS_DEPFILE=$out.d {python} tool.py input.txt $out
  depfile = $out.d

build out$ put.txt: tool
"""


class Scratch:
    def __init__(self, test, folder_name="scratch"):
        tmp = tempfile.TemporaryDirectory(prefix="reads-")
        test.addCleanup(tmp.cleanup)
        self.top = os.path.join(tmp.name, folder_name)
        self.site = os.path.join(self.top, "site")
        os.makedirs(self.site)
        self.tools = os.path.join(self.top, "tools")
        os.makedirs(os.path.join(self.tools, "firmware_tools"))
        for name in PACKAGE:
            shutil.copy(os.path.join(SOURCE_DIR, "tools", name), os.path.join(self.tools, name))
        self.put("tool.py", TOOL)
        self.put("input.txt", "data ")
        self.put("unrelated.txt", "nothing")
        self.put("site/gadget.py", "VALUE = 2\n")

    def path(self, name):
        return os.path.join(self.top, name)

    def put(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)

    def environment(self, **more):
        env = {k: v for k, v in os.environ.items() if not k.startswith("FIRMWARE_TOOLS_")}
        env.update(PYTHONPATH=os.pathsep.join([self.tools, self.site]), PYTHONDONTWRITEBYTECODE="1",
                   **more)
        return env


def touched(top, path):
    """Every file under top ten seconds old, the output Ninja wrote too, and
    path new."""
    moment = time.time() - 10
    for folder, _, names in os.walk(top):
        for name in names:
            os.utime(os.path.join(folder, name), (moment, moment))
    os.utime(path)


class Depfile(unittest.TestCase):
    def test_ninja_runs_the_tool_again_for_what_it_read_alone(self):
        # A folder Make's and Ninja's depfile readers need escapes for.
        scratch = Scratch(self, "a b#c$d")
        scratch.put("build.ninja", NINJA.format(python=sys.executable))

        def ninja():
            done = subprocess.run(["ninja", "-C", scratch.top], env=scratch.environment(),
                                  capture_output=True, text=True, stdin=subprocess.DEVNULL)
            self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
            return "no work to do" not in done.stdout

        self.assertTrue(ninja())
        self.assertFalse(ninja())
        with open(scratch.path("out put.txt.d")) as f:
            depfile = f.read()
        self.assertTrue(depfile.startswith("out\\ put.txt: \\\n"), depfile)
        self.assertIn(" " + scratch.path("input.txt").replace(" ", "\\ ").replace("#", "\\#")
                      .replace("$", "$$") + " \\\n", depfile)
        package = os.path.join(scratch.tools, "firmware_tools")
        cases = [("a module the tool imports", os.path.join(package, "reads.py"), True),
                 ("a module of its path", scratch.path("site/gadget.py"), True),
                 ("the tool itself", scratch.path("tool.py"), True),
                 ("a file it read", scratch.path("input.txt"), True),
                 ("a file it did not read", scratch.path("unrelated.txt"), False)]
        for what, path, again in cases:
            with self.subTest(what):
                touched(scratch.top, path)
                self.assertEqual(ninja(), again)
                self.assertFalse(ninja())
        self.assertTrue(os.path.isfile(scratch.path("out put.txt")))

    def test_the_depfile_holds_what_was_read_and_not_what_was_written(self):
        scratch = Scratch(self)
        out = scratch.path("out.txt")
        done = subprocess.run([sys.executable, scratch.path("tool.py"), scratch.path("input.txt"),
                               out], env=scratch.environment(FIRMWARE_TOOLS_DEPFILE=out + ".d"),
                              capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(out + ".d") as f:
            target, _, rest = f.read().partition(":")
        listed = rest.replace("\\\n", " ").split()
        self.assertEqual(target, out)
        for read in (scratch.path("input.txt"), scratch.path("site/gadget.py"),
                     scratch.path("tool.py"),
                     os.path.join(scratch.tools, "firmware_tools", "__init__.py"),
                     os.path.realpath(sys.executable)):
            self.assertIn(read, listed)
        for not_read in (out, out + ".scratch", scratch.path("unrelated.txt")):
            self.assertNotIn(not_read, listed)
        self.assertFalse([p for p in listed if p.startswith(("/proc/", "/dev/"))])


class Records(unittest.TestCase):
    def test_each_process_of_a_test_records_what_it_read(self):
        """The test's own process (the tests' runner) and a tool it starts,
        and the tool's own child, each leave a record under the test's name."""
        scratch = Scratch(self)
        folder = scratch.path("records")
        os.mkdir(folder)
        scratch.put("test_reading.py", f"""import subprocess, sys, unittest
class Reading(unittest.TestCase):
    def test_tool(self):
        subprocess.run([sys.executable, {scratch.path('tool.py')!r}, {scratch.path('input.txt')!r},
                        {scratch.path('out.txt')!r}, "child"], check=True)
""")
        done = subprocess.run([sys.executable, "-m", "firmware_tools.unittest_run", "test_reading"],
                              cwd=scratch.top, capture_output=True, text=True,
                              env=scratch.environment(FIRMWARE_TOOLS_READS=folder,
                                                      FIRMWARE_TOOLS_TEST="test_reading"))
        self.assertEqual(done.returncode, 0, done.stderr)
        records = sorted(os.listdir(folder))
        self.assertEqual([r.split(".")[0] for r in records], ["test_reading"] * 3, records)
        own = [r for r in records if r.endswith(".test")]
        self.assertEqual(len(own), 1, records)
        said = {}
        for record in records:
            with open(os.path.join(folder, record)) as f:
                said[record] = json.load(f)
        read = {record: said[record]["read"] for record in records}
        # Each process started one Python program of ours, the tool's child
        # none; each child names its parent; no other program ran.
        tool = next(r for r in records if r not in own and said[r]["python children"])
        child = next(r for r in records if r not in own and r != tool)
        self.assertEqual([said[r]["python children"] for r in (own[0], tool, child)], [1, 1, 0])
        self.assertEqual(said[tool]["parent"], said[own[0]]["pid"])
        self.assertEqual(said[child]["parent"], said[tool]["pid"])
        self.assertEqual([said[r]["other programs"] for r in records], [[], [], []])
        self.assertIn(scratch.path("test_reading.py"), read[own[0]])
        self.assertIn(os.path.join(scratch.tools, "firmware_tools", "unittest_run.py"),
                      read[own[0]])
        self.assertNotIn(scratch.path("site/gadget.py"), read[own[0]])
        for record in records:
            if record not in own:
                self.assertIn(scratch.path("site/gadget.py"), read[record])
                self.assertIn(scratch.path("input.txt"), read[record])
                self.assertNotIn(scratch.path("out.txt"), read[record])

    def test_a_record_says_what_was_listed_asked_about_and_started_besides(self):
        scratch = Scratch(self)
        folder = scratch.path("records")
        os.mkdir(folder)
        scratch.put("probing.py", f"""import os, subprocess, sys
import firmware_tools
os.listdir({scratch.top!r})
os.path.exists({scratch.path('unrelated.txt')!r})
os.path.isfile({scratch.path('not there')!r})
subprocess.run(["true"])
subprocess.run([sys.executable, "-c", "pass"])
""")
        done = subprocess.run([sys.executable, scratch.path("probing.py")], capture_output=True,
                              text=True, env=scratch.environment(FIRMWARE_TOOLS_READS=folder,
                                                                 FIRMWARE_TOOLS_TEST="probing"))
        self.assertEqual(done.returncode, 0, done.stderr)
        [record] = os.listdir(folder)
        with open(os.path.join(folder, record)) as f:
            said = json.load(f)
        self.assertIn(scratch.top, said["listed"])
        self.assertIn(scratch.path("unrelated.txt"), said["probed"])
        self.assertIn(scratch.path("not there"), said["probed"])
        self.assertNotIn(scratch.path("unrelated.txt"), said["read"])
        self.assertEqual((said["python children"], said["other programs"]), (1, ["true"]))

    def test_nothing_is_recorded_unless_asked(self):
        scratch = Scratch(self)
        before = set(os.listdir(scratch.top))
        done = subprocess.run([sys.executable, scratch.path("tool.py"), scratch.path("input.txt"),
                               scratch.path("out.txt")], env=scratch.environment(),
                              capture_output=True, text=True)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(set(os.listdir(scratch.top)) - before, {"out.txt"})


if __name__ == "__main__":
    unittest.main()
