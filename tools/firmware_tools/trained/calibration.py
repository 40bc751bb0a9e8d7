"""The int8 build's parameters for a trained network, calibrated on data:
what the generator writes into the program's int8 header.

The scheme is TFLite's int8 one (CMSIS-NN's too):
- the standardised inputs asymmetric: scale s = (hi - lo) / 255 over the
  calibrated range [min(0, lo), max(0, hi)], zero point round(-128 - lo / s);
- the weights symmetric per output channel: s_w = max |w| / 127, levels
  round(w / s_w) in [-127, 127];
- each bias an int32 at its product's scale s_in * s_w, with the input zero
  point folded in, so that a layer is the plain sum of level products onto it;
- each channel's sum taken to its layer's table index by a Q31 multiplier
  and a shift (TFLite's QuantizeMultiplier and MultiplyByQuantizedMultiplier);
- a 256-entry sigmoid table per layer, input scale s_t = min(largest
  calibrated |z|, 8) / 127, output scale 1/256 and zero point -128: the
  hidden layer's outputs, and the prediction (yhat >= 0.5 exactly when the
  output level >= 0).

Every rounding to an integer is half away from zero, as TFLite's std::round
rounds. A scale is held as a float (the image's type): it is worked out in
double and rounded once. A scale that would be 0 or below float's smallest
normal (a zero range, an all-zero row; the FPU would flush it to 0) is 1.
The input range is over the examples standardised in float as the int8
build standardises them (flush-to-zero included); NaN and infinite values are
left out of it. The largest |z| is over the double network's sums (the
graph's real arithmetic), leaving out NaN and infinite sums.

The host model's own quantiser (model/int8.py) is written apart from this
one, so that the tests hold one to the other.
"""

import dataclasses
import math
import struct
from collections.abc import Sequence

import numpy as np

from firmware_tools.trained.network import TrainedNetwork

INT32_MIN, INT32_MAX = -2**31, 2**31 - 1
INPUT_LEVELS = 255
WEIGHT_MOST = 127
TABLE_CLIP = 8.0
TABLE_LEVELS = 127
# The table's outputs: the hidden activations and the prediction.
ACTIVATION_SCALE = 1.0 / 256
ACTIVATION_ZERO_POINT = -128
FLOAT_SMALLEST_NORMAL = 2.0 ** -126


@dataclasses.dataclass(frozen=True)
class LayerLevels:
    weights: tuple[tuple[int, ...], ...]          # rows of int8 levels (hidden: H of F; output: 1 of H)
    weight_scales: tuple[float, ...]              # per row, symmetric, a float's value
    folded_biases: tuple[int, ...]                # int32 per row
    requantization: tuple[tuple[int, int], ...]   # per row (multiplier, shift)
    table_scale: float                            # s_t, a float's value; 1 for a zero range
    table: tuple[int, ...]                        # 256 levels, index t = -128..127 at t + 128
    largest_magnitude: float = 0.0                # the calibrated max |z| (before the clip)


@dataclasses.dataclass(frozen=True)
class Int8Parameters:
    input_scale: float                 # a float's value
    input_zero_point: int
    hidden: LayerLevels                # inputs: the quantised standardised features
    output: LayerLevels                # inputs: the hidden table's outputs (1/256, -128)

    @property
    def output_sum_scale(self):
        """The float the image multiplies the output sum by to print z2_eg1:
        (float)(1/256 * s_w), exact in double before its rounding."""
        return to_float(ACTIVATION_SCALE * self.output.weight_scales[0])


def to_float(x):
    """x rounded to float32 (nearest, ties to even; overflow to infinity)."""
    try:
        return struct.unpack("<f", struct.pack("<f", x))[0]
    except OverflowError:
        return math.copysign(math.inf, x)


def round_half_away(x):
    """std::round: the nearest integer, halves away from zero (x finite)."""
    magnitude = abs(x)
    whole = math.floor(magnitude)
    if magnitude - whole >= 0.5:  # exact for a double
        whole += 1
    return whole if x >= 0 else -whole


def clamp(n, low, high):
    return max(low, min(high, n))


def saturated_round(x):
    """round_half_away(x) saturated to int32; 0 for NaN."""
    if x != x:
        return 0
    if x >= 2.0**31:
        return INT32_MAX
    if x <= -2.0**31 - 1:
        return INT32_MIN
    return clamp(round_half_away(x), INT32_MIN, INT32_MAX)


def scale_of(real):
    """A scale computed in double as the image's float, 1 where it would be
    below float's smallest normal."""
    s = to_float(real)
    return s if s >= FLOAT_SMALLEST_NORMAL else 1.0


def quantize_multiplier(real):
    """TFLite's QuantizeMultiplier: (multiplier, shift) with real =
    multiplier * 2^(shift - 31), multiplier in [2^30, 2^31): frexp, the
    fraction times 2^31 rounded half away, a carry to 2^31 halved with the
    shift raised; a shift below -31 gives (0, 0), one above 30 is held at
    30 with the largest multiplier. 0 gives (0, 0)."""
    if real == 0.0:
        return 0, 0
    fraction, shift = math.frexp(real)
    fixed = round_half_away(fraction * 2.0**31)
    if fixed == 2**31:
        fixed //= 2
        shift += 1
    if shift < -31:
        return 0, 0
    if shift > 30:
        return 2**31 - 1, 30
    return fixed, shift


def sigmoid_table(table_scale):
    """The 256 levels of sigmoid at t * s_t for t = -128..127:
    clamp(round(sigmoid * 256) - 128, -128, 127), sigmoid in double."""
    def entry(t):
        value = 1.0 / (1.0 + math.exp(-(t * table_scale)))
        return clamp(round_half_away(value * 256.0) - 128, -128, 127)

    return tuple(entry(t) for t in range(-128, 128))


def flushed(x):
    """x as the FPU reads it with flush-to-zero: a subnormal is a zero of its sign."""
    return math.copysign(0.0, x) if x != 0.0 and abs(x) < FLOAT_SMALLEST_NORMAL else x


def on_fpu(result):
    """A result as the FPU gives it: rounded to float, a subnormal flushed."""
    return to_float(flushed(result))


def standardised_in_float(network, examples):
    """Each example's features as the int8 build standardises them: each
    value and constant a float, the subtraction and the division or
    multiplication on the FPU (flush-to-zero)."""
    offset = [to_float(v) for v in network.offset] if network.offset is not None else None
    scale = [to_float(v) for v in network.scale] if network.scale is not None else None
    rows = []
    for example in examples:
        row = []
        for i, x in enumerate(example):
            v = flushed(to_float(float(x)))
            if offset is not None:
                v = on_fpu(v - flushed(offset[i]))
            if scale is not None:
                s = flushed(scale[i])
                with np.errstate(all="ignore"):
                    v = on_fpu(float(np.float64(v) / s) if network.scale_divides else v * s)
            row.append(v)
        rows.append(row)
    return rows


def _input_quantization(values):
    finite = [v for v in values if math.isfinite(v)]
    lo = min([0.0, *finite])
    hi = max([0.0, *finite])
    scale = scale_of((hi - lo) / INPUT_LEVELS)
    zero_point = clamp(round_half_away(-128.0 - lo / scale), -128, 127)
    return scale, zero_point


def _weights(rows):
    scales, levels = [], []
    for row in rows:
        scale = scale_of(max(abs(w) for w in row) / WEIGHT_MOST)
        scales.append(scale)
        levels.append(tuple(clamp(round_half_away(w / scale), -WEIGHT_MOST, WEIGHT_MOST)
                            for w in row))
    return tuple(scales), tuple(levels)


def _largest_magnitude(sums):
    finite = np.abs(sums[np.isfinite(sums)])
    return float(finite.max()) if finite.size else 0.0


def _layer(rows, biases, input_scale, input_zero_point, largest):
    weight_scales, levels = _weights(rows)
    table_scale = scale_of(min(largest, TABLE_CLIP) / TABLE_LEVELS)
    folded, requantization = [], []
    for b, s_w, row in zip(biases, weight_scales, levels, strict=True):
        product_scale = input_scale * s_w  # exact: two floats
        b_q = saturated_round(b / product_scale)
        folded.append(clamp(b_q - input_zero_point * sum(row), INT32_MIN, INT32_MAX))
        requantization.append(quantize_multiplier(product_scale / table_scale))
    return LayerLevels(weights=levels, weight_scales=weight_scales,
                       folded_biases=tuple(folded), requantization=tuple(requantization),
                       table_scale=table_scale, table=sigmoid_table(table_scale),
                       largest_magnitude=largest)


def _exp_one(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


# The C library's exp, not numpy's own (which may round its last bit apart).
_exp = np.frompyfunc(_exp_one, 1, 1)


def _double_sums(network, examples):
    """(z1, z2) of the double network on every example: each sum from its
    bias, the products added in index order."""
    x = network.standardised(examples)
    w0 = np.array(network.hidden_weights, dtype=np.float64)
    with np.errstate(all="ignore"):
        z1 = np.tile(np.array(network.hidden_bias, dtype=np.float64), (len(x), 1))
        for i in range(network.features):
            z1 = z1 + x[:, i:i + 1] * w0[:, i]
        a1 = (1.0 / (1.0 + _exp(-z1))).astype(np.float64)
        z2 = np.full(len(x), float(network.output_bias))
        for k in range(network.hidden):
            z2 = z2 + a1[:, k] * network.output_weights[k]
    return z1, z2


def folded_inputs(network, input_scale):
    """(multipliers, offsets): each feature's standardisation and the input
    scale S folded into a float multiplier a and offset b, so that the image
    quantises x as round(x * a + b) plus the zero point. With the image's
    float constants m and s (0 and 1 where the network has none), a is 1 /
    (s * S), or s / S when the network multiplies, and b is -m * a, each
    worked in double (s * S and m * a are exact there) and rounded to a
    float; a zero s divides to an infinity, as the FPU would."""
    multipliers, offsets = [], []
    for i in range(network.features):
        m = to_float(network.offset[i]) if network.offset is not None else 0.0
        s = to_float(network.scale[i]) if network.scale is not None else 1.0
        with np.errstate(all="ignore"):
            if network.scale_divides:
                a = to_float(float(np.float64(1.0) / (np.float64(s) * np.float64(input_scale))))
            else:
                a = to_float(float(np.float64(s) / np.float64(input_scale)))
            b = to_float(float(-(np.float64(m) * np.float64(a))))
        multipliers.append(a)
        offsets.append(b)
    return tuple(multipliers), tuple(offsets)


def calibrate(network: TrainedNetwork, examples: Sequence[Sequence[float]]) -> Int8Parameters:
    """The int8 parameters of network calibrated on examples (M x F,
    example-major, raw: before the standardisation)."""
    examples = [list(map(float, e)) for e in examples]
    if not examples or any(len(e) != network.features for e in examples):
        raise ValueError(f"{network.name}: calibration needs examples of "
                         f"{network.features} features")
    standardised = standardised_in_float(network, examples)
    input_scale, input_zero_point = _input_quantization([v for row in standardised for v in row])
    z1, z2 = _double_sums(network, examples)
    hidden = _layer(network.hidden_weights, network.hidden_bias, input_scale, input_zero_point,
                    _largest_magnitude(z1))
    output = _layer((network.output_weights,), (network.output_bias,), ACTIVATION_SCALE,
                    ACTIVATION_ZERO_POINT, _largest_magnitude(z2))
    return Int8Parameters(input_scale=input_scale, input_zero_point=input_zero_point,
                          hidden=hidden, output=output)


# --- a network of layers ------------------------------------------------------------
#
# Every layer kind, as TFLite's int8 kernels run it, fused onto the layer's
# exact sums (each at its product's scale s_in * s_w, its zero the real zero):
# - none and Relu: the sum requantised to the layer's output levels by s_in *
#   s_w / s_out, plus the output zero point, clamped to [-128, 127] (Relu:
#   from the zero point, TFLite's fused activation);
# - LeakyRelu: the same with a second multiplier, alpha times the first, for
#   a sum below 0 (TFLite's int8 LeakyRelu, whose input is the sum here);
# - Sigmoid and Tanh: the sum to a table's index at s_t = min(largest |z|,
#   clip) / 127 (clip 8 for the Sigmoid, 4 for Tanh, past which each is within
#   half a level of its end), 256 levels out: Sigmoid's at 1/256 from -128,
#   Tanh's at 1/128 from 0 (TFLite's);
# - Softmax: the logits requantised as for none, at the calibrated range of
#   the sums, then exp of each level's difference from the largest through
#   a table of the 256 differences (Q15), their sum in 32 bits, and each
#   output round(256 e / sum) - 128 (TFLite's output 1/256, zero point -128).
# The output levels of none, Relu and LeakyRelu are asymmetric over the
# calibrated range of the double network's activations, widened to 0, as
# the input's are.

TABLE_CLIPS = {"sigmoid": 8.0, "tanh": 4.0}
TANH_SCALE, TANH_ZERO_POINT = 1.0 / 128, 0
EXP_ONE = 1 << 15


@dataclasses.dataclass(frozen=True)
class LayerScheme:
    """One layer's int8 form: what the image holds of it, and its scales."""
    activation: str
    weights: tuple[tuple[int, ...], ...]          # rows of levels
    weight_scales: tuple[float, ...]              # per row
    folded_biases: tuple[int, ...]                # int32 per row, the input zero point folded
    requantization: tuple[tuple[int, int], ...]   # per row: sum to level (>= 0 in LeakyRelu)
    negative: tuple[tuple[int, int], ...] | None  # LeakyRelu's for a sum below 0
    table: tuple[int, ...] | None                 # Tanh's or Sigmoid's 256 levels
    table_scale: float | None
    exp_table: tuple[int, ...] | None             # Softmax's 256 entries, Q15
    input_scale: float
    input_zero_point: int
    output_scale: float                           # its levels' (Softmax: its logits')
    output_zero_point: int

    @property
    def sum_scales(self):
        """Each row's sum scale as the image prints it, a float."""
        return tuple(to_float(self.input_scale * s) for s in self.weight_scales)

    @property
    def activations(self):
        """(scale, zero point) of the levels the layer gives: its output
        levels', but for a Softmax TFLite's own output of 1/256 from -128
        (output_scale is its logits')."""
        if self.activation == "softmax":
            return ACTIVATION_SCALE, ACTIVATION_ZERO_POINT
        return self.output_scale, self.output_zero_point


@dataclasses.dataclass(frozen=True)
class LayersScheme:
    input_scale: float          # 1 where the inputs are quantised per feature
    input_zero_point: int       # 0 where they are
    layers: tuple[LayerScheme, ...]
    # Per feature: each its own scale S_i and centre c_i, a level q standing
    # for c_i + S_i q (None: one scale and zero point for every input).
    input_scales: tuple[float, ...] | None = None
    input_centres: tuple[float, ...] | None = None

    def pair_parameters(self):
        """The Int8Parameters record of an F-H-1 network of two Sigmoid
        layers under this scheme, for gdb and the picture to read."""
        def levels(layer):
            return LayerLevels(weights=layer.weights, weight_scales=layer.weight_scales,
                               folded_biases=layer.folded_biases,
                               requantization=layer.requantization,
                               table_scale=layer.table_scale, table=layer.table)

        hidden, output = self.layers
        return Int8Parameters(input_scale=self.input_scale,
                              input_zero_point=self.input_zero_point,
                              hidden=levels(hidden), output=levels(output))

    @property
    def last_sum_scale(self):
        return self.layers[-1].sum_scales[0]

    def output_quantization(self):
        """(scale, zero point) of the last layer's output levels."""
        return self.layers[-1].activations


def tanh_table(table_scale):
    """The 256 levels of tanh at t * s_t: clamp(round(tanh * 128), -128, 127)."""
    return tuple(clamp(round_half_away(math.tanh(t * table_scale) * 128.0), -128, 127)
                 for t in range(-128, 128))


def exp_table(scale):
    """exp(-d * scale) in Q15 for the level differences d = 0..255."""
    return tuple(round_half_away(EXP_ONE * math.exp(-d * scale)) for d in range(256))


def _double_layer_values(network, examples):
    """[(z, a)] of each layer of the double network on every example: each
    sum from its bias, the products added in index order; the Sigmoid's exp
    the C library's."""
    a = network.standardised(examples)
    values = []
    with np.errstate(all="ignore"):
        for layer in network.layers:
            w = np.array(layer.weights, dtype=np.float64)
            z = np.tile(np.array(layer.bias, dtype=np.float64), (len(a), 1))
            for i in range(w.shape[1]):
                z = z + a[:, i:i + 1] * w[:, i]
            if layer.activation == "sigmoid":
                a = (1.0 / (1.0 + _exp(-z))).astype(np.float64)
            elif layer.activation == "relu":
                a = np.where(z < 0, 0.0, z)
            elif layer.activation == "leaky_relu":
                a = np.where(z < 0, z * layer.alpha, z)
            elif layer.activation == "tanh":
                a = np.tanh(z)
            else:
                a = z
            values.append((z, a))
    return values


def _range_quantization(values):
    finite = values[np.isfinite(values)]
    return _input_quantization([float(v) for v in finite.reshape(-1)])


def _levels_layer(layer, input_scale, input_zero_point, z, a):
    kind = layer.activation
    weight_scales, levels = _weights(layer.weights)
    output_scale = output_zero_point = None
    table = table_scale = exp = negative = None
    if kind in TABLE_CLIPS:
        table_scale = scale_of(min(_largest_magnitude(z), TABLE_CLIPS[kind]) / TABLE_LEVELS)
        to_scale = table_scale
        if kind == "sigmoid":
            table = sigmoid_table(table_scale)
            output_scale, output_zero_point = ACTIVATION_SCALE, ACTIVATION_ZERO_POINT
        else:
            table = tanh_table(table_scale)
            output_scale, output_zero_point = TANH_SCALE, TANH_ZERO_POINT
    else:
        output_scale, output_zero_point = _range_quantization(z if kind == "softmax" else a)
        to_scale = output_scale
        if kind == "softmax":
            exp = exp_table(output_scale)
    folded, requantization = [], []
    negatives = []
    for b, s_w, row in zip(layer.bias, weight_scales, levels, strict=True):
        product_scale = input_scale * s_w  # exact: two floats
        b_q = saturated_round(b / product_scale)
        folded.append(clamp(b_q - input_zero_point * sum(row), INT32_MIN, INT32_MAX))
        requantization.append(quantize_multiplier(product_scale / to_scale))
        negatives.append(quantize_multiplier(layer.alpha * product_scale / to_scale))
    if kind == "leaky_relu":
        negative = tuple(negatives)
    return LayerScheme(activation=kind, weights=levels, weight_scales=weight_scales,
                       folded_biases=tuple(folded), requantization=tuple(requantization),
                       negative=negative, table=table, table_scale=table_scale, exp_table=exp,
                       input_scale=input_scale, input_zero_point=input_zero_point,
                       output_scale=output_scale, output_zero_point=output_zero_point)


def feature_quantization(standardised):
    """(scales, centres) of each feature's own range [lo_i, hi_i] over the
    standardised calibration examples (NaN and infinities left out): S_i =
    (hi_i - lo_i) / 255 and c_i = (lo_i + hi_i) / 2, each worked in double
    and held as a float, so that the range's 256 levels are q = round((x -
    c_i) / S_i) from -128 to 127. A zero range (a scale below float's
    smallest normal) takes the largest scale of the features that have a
    range, 1 where none has: the first layer absorbs S_i into its weights,
    and a scale of 1 beside ranges of a few hundredths would take its row's
    weight scale and leave every other feature's weight a level or none."""
    scales, centres = [], []
    for i in range(len(standardised[0])):
        finite = [row[i] for row in standardised if math.isfinite(row[i])]
        lo, hi = (min(finite), max(finite)) if finite else (0.0, 0.0)
        scale = to_float((hi - lo) / INPUT_LEVELS)
        scales.append(scale if scale >= FLOAT_SMALLEST_NORMAL else None)
        centres.append(to_float((lo + hi) / 2.0))
    widest = max((s for s in scales if s is not None), default=1.0)
    return tuple(widest if s is None else s for s in scales), tuple(centres)


def per_feature_layer(layer, scales, centres):
    """The first layer with the features' quantisation absorbed: an input
    level q_i stands for c_i + S_i q_i, so

        z_k = b_k + sum_i w_ki x_i = (b_k + sum_i w_ki c_i) + sum_i (w_ki S_i) q_i,

    a layer of weights w_ki S_i (each column scaled by its feature's scale,
    then quantised per row as any layer is: its own s_k = max_i |w_ki S_i| /
    127) and biases b_k + sum_i w_ki c_i, on levels of scale 1 and zero
    point 0. Each product and the sum in index order in double."""
    weights = tuple(tuple(w * s for w, s in zip(row, scales, strict=True))
                    for row in layer.weights)
    biases = []
    for b, row in zip(layer.bias, layer.weights, strict=True):
        for w, c in zip(row, centres, strict=True):
            b = b + w * c
        biases.append(b)
    return dataclasses.replace(layer, weights=weights, bias=tuple(biases))


def folded_features(network, scales, centres):
    """(multipliers, offsets) that take a raw feature x to its level's
    real value before the rounding: (x - m) / s (or (x - m) * s) is the
    standardised value, and (that - c) / S its level, so a = 1 / (s S) and
    b = -(m + c s) a (s / S and -(m s + c) / S where the graph multiplies),
    each worked in double and rounded to a float; 0 and 1 stand for m and s
    where the network has none."""
    multipliers, offsets = [], []
    for i in range(network.features):
        m = to_float(network.offset[i]) if network.offset is not None else 0.0
        s = to_float(network.scale[i]) if network.scale is not None else 1.0
        big_s, c = np.float64(scales[i]), np.float64(centres[i])
        with np.errstate(all="ignore"):
            if network.scale_divides:
                a = to_float(float(np.float64(1.0) / (np.float64(s) * big_s)))
                b = to_float(float(-((np.float64(m) + c * np.float64(s)) * np.float64(a))))
            else:
                a = to_float(float(np.float64(s) / big_s))
                b = to_float(float(-((np.float64(m) * np.float64(s) + c) / big_s)))
        multipliers.append(a)
        offsets.append(b)
    return tuple(multipliers), tuple(offsets)


def calibrate_layers(network, examples, per_feature=True) -> LayersScheme:
    """The int8 scheme of a LayeredNetwork calibrated on examples (M x F,
    example-major, raw): each feature quantised at its own scale and centre
    (per_feature), or all at one scale and zero point, TFLite's per-tensor
    input (as calibrate does for the F-H-1 form, level for level)."""
    examples = [list(map(float, e)) for e in examples]
    if not examples or any(len(e) != network.features for e in examples):
        raise ValueError(f"{network.name}: calibration needs examples of "
                         f"{network.features} features")
    standardised = standardised_in_float(network, examples)
    scales = centres = None
    layers = list(network.layers)
    if per_feature:
        scales, centres = feature_quantization(standardised)
        input_scale, input_zero_point = 1.0, 0
        layers[0] = per_feature_layer(layers[0], scales, centres)
    else:
        input_scale, input_zero_point = _input_quantization(
            [v for row in standardised for v in row])
    schemes = []
    scale, zero_point = input_scale, input_zero_point
    for layer, (z, a) in zip(layers, _double_layer_values(network, examples)):
        scheme = _levels_layer(layer, scale, zero_point, z, a)
        schemes.append(scheme)
        scale, zero_point = scheme.output_scale, scheme.output_zero_point
    return LayersScheme(input_scale=input_scale, input_zero_point=input_zero_point,
                        layers=tuple(schemes), input_scales=scales, input_centres=centres)


def folded_for(scheme, network):
    """(multipliers, offsets) of quantize_features under scheme."""
    if scheme.input_scales is None:
        return folded_inputs(network, scheme.input_scale)
    return folded_features(network, scheme.input_scales, scheme.input_centres)
