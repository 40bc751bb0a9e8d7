"""The windows of a traced run of the trained program: one example's turn
of main's loop, and the steps inside it."""

from firmware_tools.benchmark.tracing.trace import _PC
from firmware_tools.program import DOUBLE, FLOAT, INT8

# The turn of the examples' loop opens with this call.
TURN = {DOUBLE: "standardize", FLOAT: "standardize", INT8: "quantize_features"}
# Turns left out before the one measured: example 0's stores its values in
# the debugger's globals.
TURNS_SKIPPED = 1
# The hidden layer's sigmoid step, from the first of these to run...
SIGMOID_FROM = {DOUBLE: "vector_sigmoid", FLOAT: "vector_sigmoid", INT8: "requantize_sigmoid"}
# ...to the output node's product.
SIGMOID_TO = "matrix_vector_multiplication"
# The input step: from the turn's opening (the input kernel) to the first of
# these, the hidden layer's kernel.
INPUT_TO = {DOUBLE: "matrix_vector_multiplication", FLOAT: "matrix_vector_multiplication",
            INT8: "dense_sigmoid"}
# The const arrays of the network and its data, which lie in flash.


class InferenceCounter:
    """Counts a QEMU execution log (trace.traced_run feeds it) over one turn:
    from the run of an opening address after `skip` earlier ones to the
    next, with the instructions of a step inside: from the first run of
    step_from after the opening to the first run of step_to after that;
    and of the input step, from the opening to the first run of input_to.
    Done at the turn's closing opening."""

    def __init__(self, opening, step_from, step_to, skip=0, input_to=None):
        self.opening, self.step_from, self.step_to = opening, step_from, step_to
        self.input_to = input_to
        self.inference = None  # instructions of the turn, once done
        self.step = None       # instructions of the step, once closed
        self.input_step = None  # instructions of the input step, once closed
        self._count = 0        # instructions since the opening
        self._step_at = None
        self._open = False
        self._openings_left = skip  # openings to pass before the turn's

    @property
    def done(self):
        return self.inference is not None

    def feed(self, text):
        self.add(int(pc, 16) for pc in _PC.findall(text))

    def add(self, pcs):
        """Counts addresses as they ran."""
        for pc in pcs:
            if self.done:
                return
            if pc == self.opening:
                if self._open:
                    self.inference = self._count
                    return
                if self._openings_left:
                    self._openings_left -= 1
                    continue
                self._open = True
            if not self._open:
                continue
            if self.input_step is None and pc == self.input_to:
                self.input_step = self._count
            if self.step is None:
                if self._step_at is None and pc == self.step_from:
                    self._step_at = self._count
                elif self._step_at is not None and pc == self.step_to:
                    self.step = self._count - self._step_at
            self._count += 1
