"""The shipped program's pass and report in each precision: double's and
float's from passes.py, int8's from int8.py, which builds on passes.py.
Here, above both, so that neither imports the other back."""

from firmware_tools.model.int8 import shipped_pass, shipped_report
from firmware_tools.model.passes import forward_pass, forward_pass_float, printed
from firmware_tools.program import DOUBLE, FLOAT, INT8, PRECISIONS, REPORTED, report as report_of

PASSES = {DOUBLE: forward_pass, FLOAT: forward_pass_float, INT8: shipped_pass}


def report(values, precision=DOUBLE):
    """The two lines the firmware prints for these values, as bytes; the int8
    pass prints its z2 at its scheme's scale (int8.shipped_report)."""
    if precision == INT8:
        return shipped_report(values)
    if precision not in PRECISIONS:
        raise ValueError(f"no pass in {precision!r}")
    z2, yhat = (values[name][0] for name in REPORTED)
    return report_of([printed(z2), printed(yhat)])


def pass_of(image, precision=DOUBLE):
    """The pass of the precision over the data set and the shape an image
    holds (a network.NetworkImage)."""
    if precision not in PASSES:
        raise ValueError(f"no pass in {precision!r}")
    shape = image.shape
    return PASSES[precision](*image.data_set(), shape.features, shape.hidden, shape.examples)
