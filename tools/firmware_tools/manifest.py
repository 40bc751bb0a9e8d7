"""image-of: one field of an image a firmware build makes, as its manifest
lists it; the manifest itself, for the tools and tests that read it.

    image-of [--build DIR] [--field FIELD] PROGRAM [PRECISION]
    image-of [--build DIR] [--field FIELD] --group GROUP

prints the field (elf by default: the ELF's path) of the program's image in
that precision (in every precision the build makes it in, when none is
named), or of every image of a group, one a line. A build folder
without a manifest, a program or precision it does not build exit 2.

The manifest a firmware build writes (cmake/firmware.cmake): every image
it makes, each with its program, precision, C library, the target that
builds it, its ELF, map, raw and Intel HEX images, the debug build's image of the same
program, the group it belongs to (default, test, bench or fit) and, for a
generated program, the description and the source it came from.

    manifest = Manifest.load("build/firmware")
    manifest.image("shipped", "float").elf

Tests and tools ask it for images, never for a folder's layout.
"""

import dataclasses
import json
import os
import sys

from firmware_tools.arguments import Parser
from firmware_tools.inputs import read_bounded
from firmware_tools.program import DOUBLE, SHIPPED

NAME = "manifest.json"
# Far more than a build of every image there is writes (some 50 KiB); a
# bound, so that a device or a huge file named for one is refused at once.
LARGEST = 16 * 2**20
GROUPS = ("default", "test", "bench", "fit", "models")
# The environment variable that names the manifest of the tests' build.
ENVIRONMENT = "FIRMWARE_MANIFEST"


class ManifestError(ValueError):
    """A manifest that is missing or unreadable, or an image it does not list."""


@dataclasses.dataclass(frozen=True)
class Entry:
    """One image of a build."""

    program: str
    precision: str
    c_library: str
    target: str
    elf: str
    group: str
    map: str | None = None
    bin: str | None = None
    hex: str | None = None
    debug: str | None = None
    source: str | None = None
    description: str | None = None

    @property
    def label(self):
        """The image's name among the build's: its target."""
        return self.target


FIELDS = tuple(f.name for f in dataclasses.fields(Entry))
REQUIRED = tuple(f.name for f in dataclasses.fields(Entry)
                 if f.default is dataclasses.MISSING)


@dataclasses.dataclass(frozen=True)
class Manifest:
    path: str
    build: str
    build_type: str
    entries: tuple

    @classmethod
    def load(cls, where):
        """The manifest at where: a manifest.json, or the build folder that
        holds one. ManifestError says what is wrong with it."""
        path = os.path.join(where, NAME) if os.path.isdir(where) else where
        raw = read_bounded(path, LARGEST, ManifestError, "a manifest", f"no manifest at {path}",
                           f"{path} is larger than {LARGEST // 2**20} MiB; it is no manifest")
        try:
            data = json.loads(raw.decode("utf-8"))
        except (UnicodeDecodeError, json.JSONDecodeError) as e:
            raise ManifestError(f"{path} is not a manifest (not JSON: {e})") from None
        if not isinstance(data, dict):
            raise ManifestError(f"{path} is not a manifest (not a JSON object)")
        try:
            images = data["images"]
            entries = []
            for i, image in enumerate(images):
                if not isinstance(image, dict):
                    raise ManifestError(f"{path}: image {i} is not a JSON object")
                missing = [k for k in REQUIRED if not isinstance(image.get(k), str)]
                if missing:
                    raise ManifestError(f"{path}: image {i} has no {missing[0]}")
                entries.append(Entry(**{k: image.get(k) for k in FIELDS}))
            return cls(path, data["build"], data["build_type"], tuple(entries))
        except (KeyError, TypeError, AttributeError) as e:
            raise ManifestError(f"{path} is not a manifest (no {e})") from None

    @classmethod
    def of_tests(cls):
        """The manifest of the build the tests run against, as ctest names
        it (FIRMWARE_MANIFEST)."""
        return cls.load(os.environ[ENVIRONMENT])

    def select(self, program=None, precision=None, c_library=None, group=None):
        """The entries that match every criterion given, in the build's order."""
        wanted = {"program": program, "precision": precision, "c_library": c_library,
                  "group": group}
        return [e for e in self.entries
                if all(v is None or getattr(e, k) == v for k, v in wanted.items())]

    def image(self, program, precision=DOUBLE, c_library="picolibc"):
        """The one Entry of a program in a precision on a C library;
        ManifestError when the build makes none."""
        found = self.select(program, precision, c_library)
        if not found:
            programs = sorted({e.program for e in self.entries})
            if program not in programs:
                raise ManifestError(f"{self.path} lists no program {program!r}")
            precisions = self.precisions(program)
            if precision not in precisions:
                raise ManifestError(f"{self.path}: {program} is built in "
                                    f"{', '.join(precisions)}, not {precision!r}")
            raise ManifestError(f"{self.path}: no {program} in {precision} on {c_library}")
        return found[0]

    def elf(self, program, precision=DOUBLE, c_library="picolibc"):
        return self.image(program, precision, c_library).elf

    def precisions(self, program=SHIPPED):
        """The precisions a program is built in, in the build's order."""
        return list(dict.fromkeys(e.precision for e in self.entries if e.program == program))

    def entries_of(self, group):
        return self.select(group=group)


def main(argv=None):
    parser = Parser(prog="image-of", description="One field of an image a firmware build makes, "
                                                 "as its manifest lists it.")
    parser.add_argument("--build", default="build/firmware",
                        help="the build folder (default build/firmware)")
    parser.add_argument("--field", choices=[f for f in FIELDS if f != "group"] + ["group"],
                        default="elf")
    parser.add_argument("--c-library", default="picolibc")
    parser.add_argument("--group", choices=GROUPS, help="every image of this group")
    parser.add_argument("program", nargs="?")
    parser.add_argument("precision", nargs="?",
                        help="(default: every precision the build makes PROGRAM in, in the "
                             "build's order)")
    args = parser.parse_args(argv)
    if (args.program is not None) == (args.group is not None):
        parser.error("takes PROGRAM [PRECISION], or --group GROUP")
    try:
        manifest = Manifest.load(args.build)
        if args.group:
            entries = manifest.entries_of(args.group)
        elif args.precision is not None:
            entries = [manifest.image(args.program, args.precision, args.c_library)]
        else:
            entries = manifest.select(args.program, c_library=args.c_library)
            if not entries:
                raise ManifestError(f"{manifest.path} lists no program {args.program!r} "
                                    f"on {args.c_library}")
    except ManifestError as e:
        print(f"image-of: {e}", file=sys.stderr)
        return 2
    for entry in entries:
        value = getattr(entry, args.field)
        print("" if value is None else value)
    return 0
