"""The tools around the firmware: the emulated board and gdb, the image, the
network it holds and a model of its pass, the benchmark."""


def summary(doc):
    """A command's --help description: the first paragraph of its module's
    docstring, whole, without the "command: " it starts with."""
    first = " ".join(doc.strip().split("\n\n")[0].split())
    name, _, rest = first.partition(": ")
    return (rest[0].upper() + rest[1:]) if rest and " " not in name else first


def _reads_asked():
    """Has the process note what it reads when the build or make test asks
    (firmware_tools/reads.py): every tool imports this package."""
    import os

    if os.environ.get("FIRMWARE_TOOLS_DEPFILE") or os.environ.get("FIRMWARE_TOOLS_READS"):
        from firmware_tools import reads

        reads.start()


_reads_asked()
