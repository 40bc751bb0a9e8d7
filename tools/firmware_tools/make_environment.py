"""The environment for a make that is started on its own, under another
make (make -j test runs the tests, and tests start make in scratch trees).

GNU make hands its children its flags and its job server's descriptors
(MAKEFLAGS, MFLAGS, which also carry the command line's settings, such as
JOBS=4) and its depth (MAKELEVEL). A make that inherits them looks for a job
server it was not given ("jobserver unavailable", its first line), takes
the settings of the make above as its own, and numbers its messages
make[1]. MAKEFILES would have it read other makefiles first. make also
exports each setting of its command line as a variable of its own: a
caller leaves out by name those the make it starts reads.
"""

import os

# What make passes down to the commands it runs, and what else a make reads
# from the environment before its makefile.
INHERITED = ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEFILES")


def own_make(leave_out=(), environment=None, **more):
    """environment (this process's by default) without what a make above
    passes down, nor the names in leave_out, and with more."""
    environment = os.environ if environment is None else environment
    dropped = set(INHERITED) | set(leave_out)
    kept = {k: v for k, v in environment.items() if k not in dropped}
    kept.update(more)
    return kept
