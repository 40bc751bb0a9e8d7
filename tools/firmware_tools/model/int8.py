"""The int8 scheme as the model computes it, written apart from the
generator's calibration (trained/calibration.py) and from the firmware: its
own quantiser, in exact rational and integer arithmetic, and the int8 pass
of a trained network and of the shipped program, every level bit for bit.

The rules (TFLite's int8 scheme): round half away from zero wherever an
integer is made (std::round); a scale is a float worked out in double, and 1
where it falls below float's smallest normal; inputs asymmetric over the
calibrated range widened to 0; weights symmetric per channel; biases folded
with the input zero point; each sum to its table's index by a Q31
multiplier and a shift, rounded as TFLite's reference kernels round; a
sigmoid table at s_t = min(largest |z|, 8) / 127 with outputs at 1/256, zero
point -128.
"""

import dataclasses
import math
from fractions import Fraction

from firmware_tools.model.ieee import add, divide, multiply, rounded
from firmware_tools.model.passes import normalized, printed, random_tenths
from firmware_tools.program import DOUBLE, FLOAT, REPORTED, Int8Scheme, report as report_of

INT32_MIN, INT32_MAX = -(1 << 31), (1 << 31) - 1
Q31 = 1 << 31
FLT_MIN = 2.0 ** -126
HIDDEN_OUTPUT_SCALE = Fraction(1, 256)
HIDDEN_OUTPUT_ZERO_POINT = -128


def nearest(x):
    """The integer nearest to x (a float or a Fraction), halves away from
    zero, in exact arithmetic."""
    x = Fraction(x)
    n = math.floor(abs(x) + Fraction(1, 2))
    return n if x >= 0 else -n


def saturate(n, low=INT32_MIN, high=INT32_MAX):
    return low if n < low else high if n > high else n


def to_float(x):
    return rounded(float(x), FLOAT)


def float_scale(real):
    """A scale as the image holds it: real (a Fraction or a double's value)
    rounded to a float; 1 where that is below the smallest normal float."""
    s = to_float(real)
    return s if s >= FLT_MIN else 1.0


# --- the quantiser -----------------------------------------------------------


def quantize_multiplier(real):
    """(multiplier, shift), real = multiplier * 2^(shift - 31): the exact
    fraction of real in [1/2, 1) times 2^31, rounded half away, its carry
    to 2^31 taken into the shift; TFLite's limits on the shift (below -31:
    (0, 0); above 30: 30 and the largest multiplier). real is a double."""
    exact = Fraction(real)
    if exact == 0:
        return 0, 0
    shift = exact.numerator.bit_length() - exact.denominator.bit_length()
    if abs(exact) >= Fraction(2) ** shift:
        shift += 1
    # Now 2^(shift - 1) <= |real| < 2^shift.
    multiplier = nearest(exact * Fraction(2) ** (31 - shift))
    if abs(multiplier) == Q31:
        multiplier, shift = multiplier // 2, shift + 1
    if shift < -31:
        return 0, 0
    if shift > 30:
        return INT32_MAX, 30
    return multiplier, shift


def _truncated_quotient(n, d):
    q = abs(n) // d
    return q if n >= 0 else -q


def doubling_high_mul(a, b):
    """SaturatingRoundingDoublingHighMul: the high word of 2ab, rounded to
    nearest with the nudge toward zero of TFLite's, INT32_MIN twice being the
    one overflow (to INT32_MAX)."""
    if a == b == INT32_MIN:
        return INT32_MAX
    product = a * b
    nudge = (1 << 30) if product >= 0 else 1 - (1 << 30)
    return _truncated_quotient(product + nudge, Q31)


def divide_by_power_of_two(x, exponent):
    """RoundingDivideByPOT: x / 2^exponent, to nearest, halves away from zero."""
    mask = (1 << exponent) - 1
    remainder = x & mask
    threshold = (mask >> 1) + (1 if x < 0 else 0)
    return (x >> exponent) + (1 if remainder > threshold else 0)


def multiply_by_quantized_multiplier(x, multiplier, shift):
    """MultiplyByQuantizedMultiplier on an int32 x: a left shift first when
    shift > 0 (saturated to int32), the doubling high multiplication, then a
    rounding right shift when shift < 0."""
    x = saturate(x * (1 << max(shift, 0)))
    return divide_by_power_of_two(doubling_high_mul(x, multiplier), max(-shift, 0))


def table_index(acc, multiplier, shift):
    return saturate(multiply_by_quantized_multiplier(acc, multiplier, shift), -128, 127)


def sigmoid_level(t, table_scale):
    """The table's level at index t: sigmoid(t * s_t) in double, then
    round(256 * it) - 128 clamped to int8."""
    real = float(t) * table_scale  # exact: 8 bits by 24
    value = 1.0 / (1.0 + math.exp(-real))
    return saturate(nearest(Fraction(value) * 256) - 128, -128, 127)


def sigmoid_table(table_scale):
    """Levels for t = -128..127, at t + 128."""
    return tuple(sigmoid_level(t, table_scale) for t in range(-128, 128))


def uncertain_entries(table_scale):
    """Indices t whose level would move if exp came out an ulp off the
    host's (the target's libm may): 256 * sigmoid within a few ulps of a
    half. The pass's levels are bit for bit only where none is used."""
    uncertain = []
    for t in range(-128, 128):
        real = float(t) * table_scale
        e = math.exp(-real)
        levels = {saturate(nearest(Fraction(1.0 / (1.0 + v)) * 256) - 128, -128, 127)
                  for v in (math.nextafter(e, 0.0), e, math.nextafter(e, math.inf))}
        if len(levels) > 1:
            uncertain.append(t)
    return uncertain


def quantize_input(x, scale, zero_point):
    """quantize_input: NaN to the zero point, +inf to 127, -inf to -128,
    else the float quotient x / s rounded half away plus the zero point,
    clamped to int8. x is a float's value."""
    if x != x:
        return zero_point
    if math.isinf(x):
        return 127 if x > 0 else -128
    quotient = divide(x, scale, FLOAT)
    if math.isinf(quotient):
        return 127 if quotient > 0 else -128
    return saturate(nearest(quotient) + zero_point, -128, 127)


def folded_input(network, input_scale):
    """(multipliers, offsets) of a trained network's features: its float
    standardisation (m, s; 0 and 1 where it has none) and the input scale S
    folded together, a = 1 / (s * S) (s / S where it multiplies) and b = -m *
    a, each the double of the exact operation rounded to a float."""
    multipliers, offsets = [], []
    for i in range(network.features):
        m = to_float(network.offset[i]) if network.offset is not None else 0.0
        s = to_float(network.scale[i]) if network.scale is not None else 1.0
        if network.scale_divides:
            a = rounded(divide(1.0, multiply(s, input_scale, DOUBLE), DOUBLE), FLOAT)
        else:
            a = rounded(divide(s, input_scale, DOUBLE), FLOAT)
        multipliers.append(a)
        offsets.append(rounded(multiply(-m, a, DOUBLE), FLOAT))
    return multipliers, offsets


def folded_features(network, scales, centres):
    """(multipliers, offsets) of a trained network's features quantised each
    at its own scale S and centre c: the level of a raw x is round(x * a +
    b), a = 1 / (s * S) and b = -(m + c * s) * a (where the graph
    multiplies, a = s / S and b = -(m * s + c) / S), m and s the float
    standardisation (0 and 1 where it has none), each operation in double,
    a and b rounded to floats."""
    multipliers, offsets = [], []
    for i in range(network.features):
        m = to_float(network.offset[i]) if network.offset is not None else 0.0
        s = to_float(network.scale[i]) if network.scale is not None else 1.0
        big_s, c = scales[i], centres[i]
        if network.scale_divides:
            a = rounded(divide(1.0, multiply(s, big_s, DOUBLE), DOUBLE), FLOAT)
            b = rounded(-multiply(add(m, multiply(c, s, DOUBLE), DOUBLE), a, DOUBLE), FLOAT)
        else:
            a = rounded(divide(s, big_s, DOUBLE), FLOAT)
            b = rounded(-divide(add(multiply(m, s, DOUBLE), c, DOUBLE), big_s, DOUBLE), FLOAT)
        multipliers.append(a)
        offsets.append(b)
    return multipliers, offsets


def folded_of(network, scheme):
    """(multipliers, offsets) of quantize_features under a scheme (Scheme or
    the generator's LayersScheme): per feature, or at one input scale."""
    if scheme.input_scales is None:
        return folded_input(network, scheme.input_scale)
    return folded_features(network, scheme.input_scales, scheme.input_centres)


def quantize_folded(x, multiplier, offset, zero_point):
    """quantize_features: the float x * a + b (each operation on the FPU),
    rounded half away, plus the zero point, clamped to int8; NaN to the zero
    point, infinities to the ends."""
    y = add(multiply(to_float(x), multiplier, FLOAT), offset, FLOAT)
    if y != y:
        return zero_point
    if math.isinf(y):
        return 127 if y > 0 else -128
    return saturate(nearest(y) + zero_point, -128, 127)


# --- the parameters, the model's own way ----------------------------------------


@dataclasses.dataclass(frozen=True)
class Layer:
    """A layer's int8 form: the inputs' quantisation it was folded with, its
    levels, scales, folded biases, multipliers and table."""

    input_scale: float
    input_zero_point: int
    levels: tuple
    weight_scales: tuple
    biases: tuple
    multipliers: tuple
    table_scale: float
    table: tuple

    def sums(self, inputs):
        """The exact int32 accumulators: each row's folded bias plus the
        products of input and weight levels."""
        return [b + sum(x * w for x, w in zip(inputs, row, strict=True))
                for b, row in zip(self.biases, self.levels, strict=True)]

    def outputs(self, sums):
        return [self.table[table_index(acc, m, s) + 128]
                for acc, (m, s) in zip(sums, self.multipliers, strict=True)]


def input_quantization(values):
    """(scale, zero point) of the finite values' range widened to 0."""
    finite = [Fraction(v) for v in values if math.isfinite(v)]
    lo, hi = min(finite, default=Fraction(0)), max(finite, default=Fraction(0))
    lo, hi = min(lo, 0), max(hi, 0)
    # (hi - lo) / 255 in double: hi - lo rounded once, then the quotient.
    scale = float_scale(float(hi - lo) / 255.0)
    zero_point = saturate(nearest(Fraction(-128.0 - float(lo) / scale)), -128, 127)
    return scale, zero_point


def layer(rows, biases, input_scale, input_zero_point, largest_magnitude):
    """A layer from real weights (rows of doubles' values), real biases, its
    inputs' quantisation and the largest calibrated |z| of its sums."""
    weight_scales, levels = [], []
    for row in rows:
        s_w = float_scale(max(abs(w) for w in row) / 127.0)
        weight_scales.append(s_w)
        levels.append(tuple(saturate(nearest(Fraction(w / s_w)), -127, 127) for w in row))
    table_scale = float_scale(min(largest_magnitude, 8.0) / 127.0)
    folded, multipliers = [], []
    for b, s_w, row in zip(biases, weight_scales, levels, strict=True):
        product = Fraction(input_scale) * Fraction(s_w)  # the double product: exact
        quotient = b / float(product)
        b_q = (0 if quotient != quotient else
               saturate(INT32_MAX if quotient >= 2.0**31 else INT32_MIN if quotient < -2.0**31
                        else nearest(quotient)))
        folded.append(saturate(b_q - input_zero_point * sum(row)))
        multipliers.append(quantize_multiplier(float(product) / table_scale))
    return Layer(input_scale=input_scale, input_zero_point=input_zero_point,
                 levels=tuple(levels), weight_scales=tuple(weight_scales), biases=tuple(folded),
                 multipliers=tuple(multipliers), table_scale=table_scale,
                 table=sigmoid_table(table_scale))


def _largest(values):
    finite = [abs(v) for v in values if math.isfinite(v)]
    return max(finite, default=0.0)


def _double_sum(start, inputs, weights):
    total = start
    for x, w in zip(inputs, weights, strict=True):
        total = add(total, multiply(x, w, DOUBLE), DOUBLE)
    return total


def _double_sigmoid(z):
    try:
        e = math.exp(-z)
    except OverflowError:
        e = math.inf
    return 1.0 / (1.0 + e) if z == z else z


def _double_layers(inputs, hidden_rows, hidden_bias, output_row, output_bias):
    z1 = [_double_sum(b, inputs, row) for b, row in zip(hidden_bias, hidden_rows, strict=True)]
    a1 = [_double_sigmoid(z) for z in z1]
    return z1, _double_sum(output_bias, a1, output_row)


@dataclasses.dataclass(frozen=True)
class Scheme:
    """Both layers' int8 form; the output layer's inputs are the hidden
    table's levels (1/256, zero point -128)."""

    input_scale: float
    input_zero_point: int
    hidden: Layer
    output: Layer
    input_scales: tuple | None = None   # per feature (input_scale 1, zero point 0)
    input_centres: tuple | None = None

    @property
    def output_sum_scale(self):
        """The float the output accumulator is printed by: 1/256 * s_w."""
        return to_float(HIDDEN_OUTPUT_SCALE * Fraction(self.output.weight_scales[0]))

    def printed_z2(self, acc):
        """z2_eg1 as the image prints it: (float)acc times output_sum_scale."""
        return multiply(to_float(acc), self.output_sum_scale, FLOAT)

    def pass_of(self, levels):
        """{name: value} of one example's pass from its input levels."""
        z1 = self.hidden.sums(levels)
        a1 = self.hidden.outputs(z1)
        (z2,) = self.output.sums(a1)
        (level,) = self.output.outputs([z2])
        return dict(train_x_eg1=list(levels), z1_eg1=z1, a1_eg1=a1, z2_eg1=z2, level=level,
                    yhat_eg1=(level + 128) / 256)

    def record(self):
        """The parameters as program.py's Int8Scheme (for dequantising)."""
        return Int8Scheme(input_scale=self.input_scale, input_zero_point=self.input_zero_point,
                          hidden_weight_scales=self.hidden.weight_scales,
                          output_weight_scale=self.output.weight_scales[0],
                          hidden_table_scale=self.hidden.table_scale,
                          output_table_scale=self.output.table_scale,
                          input_scales=self.input_scales, input_centres=self.input_centres)

    def uncertain(self):
        """Whether any table entry is within the target's exp of moving."""
        return bool(uncertain_entries(self.hidden.table_scale)
                    or uncertain_entries(self.output.table_scale))


def feature_ranges(calibration_inputs):
    """(scales, centres) of each feature over its own finite range [lo,
    hi]: S = (hi - lo) / 255 and c = (lo + hi) / 2, each the double of the
    exact operation on two doubles, held as a float. An S below the smallest
    normal float (a feature constant over the calibration) is the largest
    of the others', 1 where every feature is constant, so that the first
    layer, which absorbs each S, keeps the other features' weight levels."""
    ranges, centres = [], []
    for i in range(len(calibration_inputs[0])):
        finite = [e[i] for e in calibration_inputs if math.isfinite(e[i])]
        lo, hi = (min(finite), max(finite)) if finite else (0.0, 0.0)
        ranges.append(to_float(float(Fraction(hi) - Fraction(lo)) / 255.0))
        centres.append(to_float(float(Fraction(lo) + Fraction(hi)) / 2.0))
    widest = max((r for r in ranges if r >= FLT_MIN), default=1.0)
    return tuple(r if r >= FLT_MIN else widest for r in ranges), tuple(centres)


def absorbed(rows, biases, scales, centres):
    """The first layer's rows and biases with the features' levels absorbed:
    a level q_i stands for c_i + S_i q_i, so row k becomes w_ki S_i and its
    bias b_k + sum_i w_ki c_i (each operation in double, the sum in index
    order)."""
    new_rows = [[multiply(w, s, DOUBLE) for w, s in zip(row, scales, strict=True)]
                for row in rows]
    new_biases = []
    for b, row in zip(biases, rows, strict=True):
        for w, c in zip(row, centres, strict=True):
            b = add(b, multiply(w, c, DOUBLE), DOUBLE)
        new_biases.append(b)
    return new_rows, new_biases


def scheme_of(calibration_inputs, double_inputs, hidden_rows, hidden_bias, output_row,
              output_bias, per_feature=False):
    """The scheme from the quantised inputs' calibration values (floats, as
    the int8 build holds them) and the double network's inputs for the
    calibrated |z|, one list per example: the inputs at one scale and zero
    point, or (per_feature) each feature at its own scale and centre."""
    scales = centres = None
    rows, biases = hidden_rows, hidden_bias
    if per_feature:
        scales, centres = feature_ranges(calibration_inputs)
        input_scale, input_zero_point = 1.0, 0
        rows, biases = absorbed(hidden_rows, hidden_bias, scales, centres)
    else:
        input_scale, input_zero_point = input_quantization(
            [v for example in calibration_inputs for v in example])
    sums = [_double_layers(x, hidden_rows, hidden_bias, output_row, output_bias)
            for x in double_inputs]
    hidden = layer(rows, biases, input_scale, input_zero_point,
                   _largest([z for z1, _ in sums for z in z1]))
    output = layer([output_row], [output_bias], float(HIDDEN_OUTPUT_SCALE),
                   HIDDEN_OUTPUT_ZERO_POINT, _largest([z2 for _, z2 in sums]))
    return Scheme(input_scale=input_scale, input_zero_point=input_zero_point, hidden=hidden,
                  output=output, input_scales=scales, input_centres=centres)


# --- a trained network ------------------------------------------------------------


def standardised_float(network, example):
    """An example as the int8 build standardises it: float values and
    constants, each operation on the FPU."""
    values = []
    for i, x in enumerate(example):
        v = to_float(x)
        if network.offset is not None:
            v = add(v, -to_float(network.offset[i]), FLOAT)
        if network.scale is not None:
            s = to_float(network.scale[i])
            v = divide(v, s, FLOAT) if network.scale_divides else multiply(v, s, FLOAT)
        values.append(v)
    return values


def standardised_double(network, example):
    values = []
    for i, x in enumerate(example):
        v = float(x)
        if network.offset is not None:
            v = add(v, -network.offset[i], DOUBLE)
        if network.scale is not None:
            s = network.scale[i]
            v = divide(v, s, DOUBLE) if network.scale_divides else multiply(v, s, DOUBLE)
        values.append(v)
    return values


def trained_scheme(network, calibration, per_feature=True):
    """The scheme of a TrainedNetwork calibrated on raw examples: each
    feature at its own scale and centre, as the trained images quantise
    them, or (not per_feature) all at one scale and zero point."""
    return scheme_of([standardised_float(network, e) for e in calibration],
                     [standardised_double(network, e) for e in calibration],
                     network.hidden_weights, network.hidden_bias, network.output_weights,
                     network.output_bias, per_feature=per_feature)


def scheme_from(parameters):
    """A Scheme from the generator's Int8Parameters (trained/calibration.py),
    for holding an image to its own generated data where the calibration is
    checked elsewhere."""
    def layer_of(levels, input_scale, input_zero_point):
        return Layer(input_scale=input_scale, input_zero_point=input_zero_point,
                     levels=levels.weights, weight_scales=levels.weight_scales,
                     biases=levels.folded_biases, multipliers=levels.requantization,
                     table_scale=levels.table_scale, table=levels.table)

    return Scheme(input_scale=parameters.input_scale,
                  input_zero_point=parameters.input_zero_point,
                  hidden=layer_of(parameters.hidden, parameters.input_scale,
                                  parameters.input_zero_point),
                  output=layer_of(parameters.output, float(HIDDEN_OUTPUT_SCALE),
                                  HIDDEN_OUTPUT_ZERO_POINT))


def trained_pass(network, examples, calibration, scheme=None, per_feature=True):
    """The trained program's int8 pass on every example, under scheme or
    else its own calibrated on calibration, each example's raw features
    quantised through the folded standardisation (quantize_folded): {"scheme", the
    first example's globals (train_x_eg1 levels, z1_eg1 and z2_eg1
    accumulators, a1_eg1 levels, yhat_eg1), "levels": every example's output
    level, "yhat_all": (level + 128) / 256, "predictions": level >= 0,
    "syn0", "syn1", "bias0", "bias1": the image's int8 data}."""
    scheme = scheme or trained_scheme(network, calibration, per_feature)
    fold = list(zip(*folded_of(network, scheme)))
    results = [scheme.pass_of([quantize_folded(x, a, b, scheme.input_zero_point)
                               for x, (a, b) in zip(e, fold, strict=True)]) for e in examples]
    first = results[0]
    return {**{name: first[name] for name in ("train_x_eg1", "z1_eg1", "a1_eg1")},
            "z2_eg1": first["z2_eg1"], "yhat_eg1": first["yhat_eg1"],
            "levels": [r["level"] for r in results],
            "yhat_all": [r["yhat_eg1"] for r in results],
            "predictions": [1 if r["level"] >= 0 else 0 for r in results],
            "syn0": [w for row in scheme.hidden.levels for w in row],
            "syn1": list(scheme.output.levels[0]),
            "bias0": list(scheme.hidden.biases), "bias1": scheme.output.biases[0],
            "scheme": scheme}


@dataclasses.dataclass(frozen=True)
class Int8Against:
    """The int8 model against the double model on a data set."""

    examples: int
    int8_correct: int
    double_correct: int
    differing: int                  # predictions that differ from double's
    largest_yhat_difference: float  # max |yhat - double's yhat|

    @property
    def int8_accuracy(self):
        return self.int8_correct / self.examples

    @property
    def double_accuracy(self):
        return self.double_correct / self.examples


def int8_against_double(network, examples, targets, calibration, per_feature=True):
    """How the int8 pass of network (calibrated on calibration, its inputs
    per feature or at one scale) does on examples against the double
    network's predict_proba."""
    int8 = trained_pass(network, examples, calibration, per_feature=per_feature)
    double = [float(y) for y in network.predict_proba(examples)]
    double_predictions = [1 if y >= 0.5 else 0 for y in double]
    targets = [int(t) for t in targets]
    return Int8Against(
        examples=len(examples),
        int8_correct=sum(p == t for p, t in zip(int8["predictions"], targets, strict=True)),
        double_correct=sum(p == t for p, t in zip(double_predictions, targets, strict=True)),
        differing=sum(a != b for a, b in zip(int8["predictions"], double_predictions,
                                             strict=True)),
        largest_yhat_difference=max(abs(a - b) for a, b in zip(int8["yhat_all"], double,
                                                               strict=True)))


# --- the shipped program ----------------------------------------------------------


def shipped_pass(raw_x, raw_y, features, hidden, examples):
    """{global name: list} of the shipped int8 build under the scheme, its
    scales generated before the build: the double build's draws (rand() % 10 / 10)
    quantised per channel, the data scaled in float as normalize_data_2d
    scales it, calibrated on all its examples; no biases. Scalars as
    one-element lists, as passes' globals; "scheme" holds the parameters."""
    if len(raw_x) != features * examples or len(raw_y) != examples:
        raise ValueError("the data set does not have the network's shape")
    raw_x = [to_float(v) for v in raw_x]
    raw_y = [to_float(v) for v in raw_y]
    train_x = normalized(raw_x, FLOAT)
    train_y = normalized(raw_y, FLOAT)
    w0 = random_tenths(hidden * features, precision=DOUBLE)
    w1 = random_tenths(hidden, precision=DOUBLE)
    rows = [w0[k * features:(k + 1) * features] for k in range(hidden)]
    columns = [[train_x[f * examples + e] for f in range(features)] for e in range(examples)]
    scheme = scheme_of(columns, columns, rows, [0.0] * hidden, w1, 0.0)
    first = scheme.pass_of([quantize_input(v, scheme.input_scale, scheme.input_zero_point)
                            for v in columns[0]])
    return {
        "raw_x": raw_x, "raw_y": raw_y, "train_x": train_x, "train_y": train_y,
        "train_x_eg1": first["train_x_eg1"], "train_y_eg1": [train_y[0]],
        "syn0": [w for row in scheme.hidden.levels for w in row],
        "syn1": list(scheme.output.levels[0]),
        "z1_eg1": first["z1_eg1"], "a1_eg1": first["a1_eg1"],
        "z2_eg1": [first["z2_eg1"]], "yhat_eg1": [first["yhat_eg1"]],
        "scheme": scheme,
    }


def shipped_report(values):
    """The two lines the shipped int8 build prints under the scheme."""
    z2, yhat = (values[name][0] for name in REPORTED)
    return report_of([printed(values["scheme"].printed_z2(z2)), printed(yhat)])


# --- a network of layers -------------------------------------------------------------
#
# The int8 pass of any LayeredNetwork, from the generator's per-layer
# parameters (calibration.calibrate_layers: the levels, folded biases,
# multipliers and scales, which test_trained_layers holds to the graph), in
# the model's own arithmetic: TFLite's MultiplyByQuantizedMultiplier above,
# and each table worked out here from its scale.

EXP_ONE = 1 << 15


def tanh_level(t, table_scale):
    """Tanh's table at index t: round(tanh(t * s_t) * 128) clamped to int8."""
    return saturate(nearest(Fraction(math.tanh(float(t) * table_scale)) * 128), -128, 127)


def exp_entry(d, scale):
    """Softmax's exp of a level difference d at scale, in Q15."""
    return nearest(Fraction(math.exp(-(float(d) * scale))) * EXP_ONE)


def softmax_levels(levels, scale):
    """TFLite's int8 Softmax of levels at one scale: each e = exp of its
    difference from the largest (Q15), their sum, and round(256 e / sum)
    (halves up) - 128, clamped to int8."""
    largest = max(levels)
    exps = [exp_entry(largest - q, scale) for q in levels]
    total = sum(exps)
    return [saturate((e * 256 + total // 2) // total - 128, -128, 127) for e in exps]


def _layer_levels(layer, sums):
    kind = layer.activation
    out = []
    for acc, (m, s), row in zip(sums, layer.requantization, range(len(sums))):
        if kind == "sigmoid":
            out.append(sigmoid_level(table_index(acc, m, s), layer.table_scale))
        elif kind == "tanh":
            out.append(tanh_level(table_index(acc, m, s), layer.table_scale))
        else:
            if kind == "leaky_relu" and acc < 0:
                m, s = layer.negative[row]
            low = layer.output_zero_point if kind == "relu" else -128
            out.append(saturate(multiply_by_quantized_multiplier(acc, m, s)
                                + layer.output_zero_point, low, 127))
    if kind == "softmax":
        out = softmax_levels(out, layer.output_scale)
    return out


def _first_class(levels):
    """The first index of the largest level."""
    return max(range(len(levels)), key=lambda k: (levels[k], -k))


def layered_pass(network, examples, scheme):
    """The trained program's int8 pass of a LayeredNetwork under scheme
    (a calibration.LayersScheme) on every example: {the first example's
    globals (train_x_eg1, z{l}_eg1, a{l}_eg1 but the last's, out_eg1 for
    several outputs, yhat_eg1), "yhat_all", "predictions", "report": the
    three lines}."""
    fold = list(zip(*folded_of(network, scheme)))
    last = scheme.layers[-1]
    if last.activation == "softmax":
        out_scale, out_zero_point = float(HIDDEN_OUTPUT_SCALE), HIDDEN_OUTPUT_ZERO_POINT
    else:
        out_scale, out_zero_point = last.output_scale, last.output_zero_point
    edge = 0.5 if last.activation == "sigmoid" else 0.0
    count = len(scheme.layers)
    first, yhat_all, predictions = None, [], []
    for example in examples:
        levels = [quantize_folded(x, a, b, scheme.input_zero_point)
                  for x, (a, b) in zip(example, fold, strict=True)]
        values = {"train_x_eg1": list(levels)}
        for n, layer in enumerate(scheme.layers, start=1):
            sums = [b + sum(x * w for x, w in zip(levels, row, strict=True))
                    for b, row in zip(layer.folded_biases, layer.weights, strict=True)]
            levels = _layer_levels(layer, sums)
            values[f"z{n}_eg1"] = sums
            if n < count:
                values[f"a{n}_eg1"] = list(levels)
        if network.outputs > 1:
            values["out_eg1"] = list(levels)
            chosen = _first_class(levels)
        real = [multiply(float(q - out_zero_point), out_scale, FLOAT) for q in levels]
        if network.outputs == 1:
            chosen = 1 if real[0] >= edge else 0
            yhat = real[0]
        else:
            yhat = real[chosen]
        yhat_all.append(yhat)
        predictions.append(chosen)
        if first is None:
            first = values
    first["yhat_eg1"] = [yhat_all[0]]
    if network.outputs == 1:
        z = first[f"z{count}_eg1"][0]
        line = (f"z{count}_eg1 :  "
                f"{printed(multiply(to_float(z), scheme.last_sum_scale, FLOAT))} \n\r")
    else:
        line = f"class_eg1 :  {predictions[0]}\n\r"
    return {**first, "yhat_all": yhat_all, "predictions": predictions, "line": line}


def layered_report(model, targets):
    """The three lines the image prints under the model's pass."""
    correct = sum(p == int(t) for p, t in zip(model["predictions"], targets, strict=True))
    return (model["line"] + f"yhat_eg1 :  {printed(model['yhat_eg1'][0])}\n\r"
            f"correct :  {correct} of {len(targets)}\n\r").encode()
