"""prepare-model: takes a user's trained network into a firmware build, for
make run, picture, debug and flash with MODEL= and DATA=.

    prepare-model --build build/firmware

The files come through the environment only: MODEL (an ONNX file), DATA (a
CSV data set) and CALIBRATION (a CSV file, optional: int8's calibration,
else DATA). The graph, the data and the calibration are read and checked
first, and the data held to the flash and RAM left over in every precision
the program is built in: an unsupported
graph, a bad CSV line or data that does not fit is refused in one line,
exit 2, and nothing is written. Then they are copied into the build's
models/NAME/, beside a description of the build's own naming
(description.json), which the build reads when it configures: NAME is
model_ and 12 hex digits of a digest of the three files' bytes, so two
models never share an image. It prints NAME.
"""

import hashlib
import json
import os
import sys

from firmware_tools import output, summary
from firmware_tools.arguments import Parser
from firmware_tools.elf.memory import LinkerScriptError
from firmware_tools.trained import csv_data, onnx_import, program_data

FILES = (("MODEL", "model.onnx"), ("DATA", "data.csv"), ("CALIBRATION", "calibration.csv"))
DESCRIPTION = "description.json"


class Refused(ValueError):
    pass


def _bytes(path, what):
    try:
        with open(path, "rb") as f:
            return f.read()
    except OSError as e:
        raise Refused(f"cannot read the {what} {path}: {e.strerror or e}") from None


def name_of(contents):
    """model_ and 12 hex digits of the digest of the files' bytes, each
    preceded by its length so that no two sets of files run together."""
    digest = hashlib.sha256()
    for data in contents:
        data = b"" if data is None else data
        digest.update(len(data).to_bytes(8, "little") + data)
    return "model_" + digest.hexdigest()[:12]


def prepare(environment, build):
    """The name of the model's program, its files in the build; Refused
    or program_data.DescriptionError names what is not taken."""
    paths = {key: environment.get(key) or None for key, _ in FILES}
    if paths["MODEL"] is None or paths["DATA"] is None:
        raise Refused("MODEL=file.onnx needs DATA=file.csv, and DATA needs MODEL")
    try:
        network = onnx_import.load(paths["MODEL"])
        data = csv_data.read(paths["DATA"], network.features)
        if paths["CALIBRATION"]:
            csv_data.read(paths["CALIBRATION"], network.features)
    except (onnx_import.ModelError, csv_data.DataError) as e:
        raise Refused(str(e)) from None
    description = program_data.TrainedDescription("model", network, data, None)
    program_data.check_fit(description, program_data.BUILT)
    contents = [None if paths[key] is None else _bytes(paths[key], key) for key, _ in FILES]
    name = name_of(contents)
    folder = os.path.join(build, "models", name)
    os.makedirs(folder, exist_ok=True)
    text = {"name": name}
    for (key, file), data in zip(FILES, contents):
        text[key.lower()] = None if data is None else file
        if data is not None:
            _keep(os.path.join(folder, file), data)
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
    parser.add_argument("--build", default="build/firmware", help="the firmware build folder")
    args = parser.parse_args(argv)
    try:
        print(prepare(os.environ, args.build))
    except (Refused, program_data.DescriptionError) as e:
        print(f"prepare-model: {e}", file=sys.stderr)
        return 2
    except (LinkerScriptError, output.OutputError, OSError) as e:
        print(f"prepare-model: {e}", file=sys.stderr)
        return 1
    return 0
