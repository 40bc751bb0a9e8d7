"""prepare-model: takes a user's trained network into a firmware build, for
make run, picture, debug, flash and bench with MODEL= and DATA=.

    prepare-model --build build/firmware [--precision double|float|int8 | --some-precisions]

The files come through the environment only: MODEL (an ONNX file), DATA (a
CSV data set) and CALIBRATION (a CSV file, optional: int8's calibration,
else DATA); CALIBRATION, like DATA, needs MODEL. The graph, the data and
the calibration are read and checked first, then held to the precision
asked (every precision when none is): a value the precision cannot hold
(past float's range, in float and int8) and a network or data that do not
fit the flash and RAM left over are refused in one line, as an unsupported
graph or a bad CSV line are, exit 2, and nothing is written. With
--some-precisions (make bench's) only what no precision takes is refused:
one line on stderr names each precision left out and why, and the model
goes into the build in the others. Then they are
copied into the build's models/NAME/, beside a description of the build's
own naming (description.json), which the build reads when it configures:
NAME is model_ and the 64 hex digits of a digest of the three files' bytes,
so two models never share an image, and the description lists the
precisions that hold and fit them, the ones the build makes images in. It
prints NAME.

The build folder lies under the tree's build/ (it is created there when
missing); anything else is refused in one line, exit 2.
"""

import hashlib
import json
import os
import sys

from firmware_tools import output, summary
from firmware_tools.arguments import Parser
from firmware_tools.elf.memory import LinkerScriptError
from firmware_tools.program import PRECISIONS, TOP, LayoutError
from firmware_tools.trained import csv_data, one_line, onnx_import, program_data

FILES = (("MODEL", "model.onnx"), ("DATA", "data.csv"), ("CALIBRATION", "calibration.csv"))
DESCRIPTION = "description.json"
BUILDS = os.path.join(TOP, "build")


class Refused(ValueError):
    pass


class Unwritable(OSError):
    """A build folder that cannot be made or written: exit 1."""


def _bytes(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Refused(f"cannot read the {what} {path}: {e.strerror or e}") from None


def name_of(contents):
    """model_ and the 64 hex digits of the digest of the files' bytes, each
    preceded by its length so that no two sets of files run together."""
    digest = hashlib.sha256()
    for data in contents:
        data = b"" if data is None else data
        digest.update(len(data).to_bytes(8, "little") + data)
    return "model_" + digest.hexdigest()


def build_folder(path):
    """path, once it is known to name a folder under the tree's build/ (or
    one that may be made there)."""
    if path == "":
        raise Refused("--build is empty; it names a firmware build folder under "
                      f"{BUILDS}")
    if os.path.exists(path) and not os.path.isdir(path):
        raise Refused(f"--build {path} is not a folder")
    builds = os.path.realpath(BUILDS)
    real = os.path.realpath(path)
    if real == builds or os.path.commonpath([builds, real]) != builds:
        raise Refused(f"--build {path} is not under {BUILDS}, where a firmware build lies")
    return path


def _checked(paths, precisions, some=False):
    """(The TrainedDescription of the files, held to each precision asked;
    {precision: why} of those that do not take it). Refused names the
    first thing that is not taken: in any precision, or with some, in
    every one."""
    if paths["MODEL"] is None or paths["DATA"] is None:
        if paths["CALIBRATION"] is not None and paths["MODEL"] is None:
            raise Refused("CALIBRATION=file.csv needs MODEL=file.onnx and DATA=file.csv")
        raise Refused("MODEL=file.onnx needs DATA=file.csv, and DATA needs MODEL")
    try:
        network = onnx_import.load(paths["MODEL"])
        data = csv_data.read(paths["DATA"], network.features, network.outputs)
        if paths["CALIBRATION"]:
            csv_data.read(paths["CALIBRATION"], network.features, network.outputs)
    except (onnx_import.ModelError, csv_data.DataError) as e:
        raise Refused(str(e)) from None
    description = program_data.TrainedDescription(
        "model", network, data, None, model_path=paths["MODEL"], data_path=paths["DATA"])
    left_out = {}
    for precision in precisions:
        why = program_data.unheld(description, precision) or program_data.misfit(
            description, precision)
        if why and not some:
            raise Refused(why)
        if why:
            left_out[precision] = why
    if left_out and len(left_out) == len(precisions):
        raise Refused(next(iter(left_out.values())))
    return description, left_out


def prepare(environment, build, precisions=PRECISIONS, some=False, left_out=None):
    """The name of the model's program, its files in the build; Refused
    or program_data.DescriptionError names what is not taken: in any
    precision asked, or with some, in every one (left_out, a dict, then
    takes {precision: why} of each of the others)."""
    build = build_folder(build)
    paths = {key: environment.get(key) or None for key, _ in FILES}
    description, why = _checked(paths, precisions, some)
    if left_out is not None:
        left_out.update(why)
    contents = [None if paths[key] is None else _bytes(paths[key], key) for key, _ in FILES]
    name = name_of(contents)
    folder = os.path.join(build, "models", name)
    try:
        os.makedirs(folder, exist_ok=True)
    except OSError as e:
        raise Unwritable(f"cannot make {folder}: {e.strerror or e}") from None
    text = {"name": name}
    for (key, file), data in zip(FILES, contents):
        text[key.lower()] = None if data is None else file
        if data is not None:
            _keep(os.path.join(folder, file), data)
    text["precisions"] = list(program_data.buildable(description))
    _keep(os.path.join(folder, DESCRIPTION), (json.dumps(text, indent=1) + "\n").encode())
    return name


def _keep(path, data):
    """Writes data to path unless it holds it already, so that the build
    sees no change where there is none."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except OSError:
        pass
    output.write(path, data)


def main(argv=None):
    parser = Parser(prog="prepare-model", description=summary(__doc__))
    parser.add_argument("--build", default=os.path.join(BUILDS, "firmware"),
                        help="the firmware build folder, under the tree's build/")
    parser.add_argument("--precision", choices=PRECISIONS,
                        help="the precision the model is checked for (default: every one)")
    parser.add_argument("--some-precisions", action="store_true",
                        help="take the model in the precisions that hold and fit it, and "
                             "name in one line those left out and why (make bench's)")
    args = parser.parse_args(argv)
    if args.some_precisions and args.precision:
        parser.error("--some-precisions checks every precision; --precision names one")
    precisions = (args.precision,) if args.precision else PRECISIONS
    try:
        left_out = {}
        name = prepare(os.environ, args.build, precisions, args.some_precisions, left_out)
        if left_out:
            print(one_line("prepare-model: " + "; ".join(
                f"leaves out {p}: {why}" for p, why in left_out.items())), file=sys.stderr)
        print(name)
    except (Refused, program_data.DescriptionError) as e:
        print(one_line(f"prepare-model: {e}"), file=sys.stderr)
        return 2
    except (Unwritable, LinkerScriptError, LayoutError, output.OutputError, OSError) as e:
        print(one_line(f"prepare-model: {e}"), file=sys.stderr)
        return 1
    return 0
