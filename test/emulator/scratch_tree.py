"""A copy of the tree in a scratch folder, for the tests that build it afresh
somewhere else: what a build needs, without build folders or editor files."""

import os
import shutil

TREE = ("CMakeLists.txt", "CMakePresets.json", "Makefile", "cmake", "src", "bench", "test",
        "tools")


def copy_tree(source, destination):
    """Copies the tree at source to destination, a folder made for it."""
    os.mkdir(destination)
    for entry in TREE:
        path = os.path.join(source, entry)
        if os.path.isdir(path):
            shutil.copytree(path, os.path.join(destination, entry),
                            ignore=shutil.ignore_patterns("build", "__pycache__"))
        else:
            shutil.copy2(path, destination)
