"""The firmware build's compile database, as lint and an editor (clangd)
read it, on day one: a copy of the tree configured afresh, with its
generated_headers built and nothing else, has every folder that a command
of one of the tree's own files adds to the include path, the generated
ones of the tests' trained networks among them, each with the header that
the trained program includes."""

import json
import os
import re
import shlex
import subprocess
import tempfile
import unittest

from firmware_tools.make_environment import own_make
from scratch_tree import copy_tree

SOURCE_DIR = os.environ["SOURCE_DIR"]
INCLUDE = re.compile(r"^-(I|isystem|iquote|idirafter)(.*)$")


def include_folders(command):
    """The folders a compile command adds to the include path, joined to the
    option or in the next word."""
    words, folders = shlex.split(command), []
    for word, after in zip(words, words[1:] + [""]):
        match = INCLUDE.match(word)
        if match:
            folders.append(match.group(2) or after)
    return folders


class DayOne(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="database-")
        cls.copy = os.path.join(cls.tmp.name, "checkout")
        copy_tree(SOURCE_DIR, cls.copy)
        cls.build = os.path.join(cls.copy, "build", "firmware")
        cls.runs = []
        for step in (["cmake", "--preset", "firmware"],
                     ["cmake", "--build", cls.build, "--target", "generated_headers"]):
            run = subprocess.run(step, cwd=cls.copy, env=own_make(), stdin=subprocess.DEVNULL,
                                 capture_output=True, text=True, timeout=600)
            cls.runs.append((step, run))
            if run.returncode:
                break
        cls.entries = []
        database = os.path.join(cls.build, "compile_commands.json")
        if os.path.isfile(database):
            with open(database) as f:
                cls.entries = json.load(f)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def ours(self):
        """(file, entry) of the database's entries for the tree's own files."""
        found = []
        for entry in self.entries:
            path = os.path.join(entry["directory"], entry["file"])
            if not os.path.relpath(path, self.copy).startswith(("build" + os.sep, "..")):
                found.append((os.path.relpath(path, self.copy), entry))
        return found

    def test_the_build_configures_and_writes_its_headers(self):
        for step, run in self.runs:
            self.assertEqual(run.returncode, 0, f"{step}: {run.stdout}{run.stderr}")
        self.assertEqual(len(self.runs), 2)

    def test_every_include_folder_of_our_files_is_there(self):
        ours = self.ours()
        self.assertIn("src/app/main.cpp", {unit for unit, _ in ours})
        generated = set()
        for unit, entry in ours:
            for folder in include_folders(entry["command"]):
                path = os.path.join(entry["directory"], folder)
                with self.subTest(unit=unit, folder=folder):
                    self.assertTrue(os.path.isdir(path), "not there")
                if os.path.realpath(path).startswith(os.path.realpath(self.build) + os.sep):
                    generated.add((unit, os.path.relpath(path, self.build)))
        # The trained program, with the headers generated for it.
        trained = {folder for unit, folder in generated if unit == "src/app/trained.cpp"}
        self.assertTrue(trained, "no trained program in the database")
        for folder in trained:
            with self.subTest(folder=folder):
                self.assertTrue(os.path.isfile(os.path.join(self.build, folder,
                                                            "trained_network.h")))


if __name__ == "__main__":
    unittest.main()
